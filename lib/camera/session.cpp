#include "camera/session.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <utility>

#include "camera/auth.hpp"
#include "camera/frame_cutter.hpp"
#include "camera/rtsp.hpp"
#include "camera/sdp.hpp"
#include "net/connect.hpp"

namespace vrqnd {

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Reads go into one buffer per session; it holds at least one whole frame or response header.
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kMinFree = 80 * 1024;
constexpr std::size_t kMaxResponseBody = 1024 * 1024;
constexpr std::size_t kMaxDrain = 16 * 1024 * 1024;
// Frames that come before PLAY is answered are kept up to this many bytes.
constexpr std::size_t kMaxEarlyBytes = 2 * 1024 * 1024;
constexpr std::string_view kReceiveFailed = "camera message receive failed";

}  // namespace

CameraSession::CameraSession(const Camera& camera, const asio::any_io_executor& executor,
                             std::function<void()> closed)
    : camera_(camera),
      logger(camera.logger),
      stream_(executor),
      deadline_(executor),
      keepAlive_(executor),
      stallTimer_(executor),
      closeLimit_(executor),
      closed_(std::move(closed)),
      buffer_(kReadBuffer),
      authenticator_(std::make_unique<Authenticator>(camera.settings.username, camera.settings.password)) {}

CameraSession::~CameraSession() = default;

std::string_view CameraSession::unread() const {
  return {reinterpret_cast<const char*>(buffer_.data()) + begin_, end_ - begin_};
}

void CameraSession::compact() {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && buffer_.size() - end_ < kMinFree) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
}

asio::mutable_buffer CameraSession::freeSpace() {
  return asio::buffer(buffer_.data() + end_, buffer_.size() - end_);
}

asio::awaitable<std::optional<std::string>> CameraSession::connect() {
  deadline_.expires_after(Camera::kResponseTimeLimit);
  const bool connected =
      co_await net::connectWithin(stream_.tcp(), camera_.settings.host, camera_.settings.port, deadline_);
  if (!connected || stopped_) co_return std::string("camera connect failed");
  connected_ = true;
  // Non-blocking, so TEARDOWN and the drain in stop() can never wedge the process.
  net::prepareConnection(stream_.tcp());
  co_return std::nullopt;
}

bool CameraSession::ownDialect() const { return challengedOptions_ && !authenticator_->HasChallenge(); }

std::string CameraSession::authorizationFor(std::string_view method, std::string_view uri) {
  if (ownDialect()) {
    // One response, computed for OPTIONS over the base URI, on the requests that carry it.
    if (method != "OPTIONS" && method != "TEARDOWN") return {};
    return digestAuthorizationLine(uri, Credentials{camera_.settings.username, realm, nonce, auth});
  }
  return authenticator_->HasChallenge() ? authenticator_->Authorization(method, uri) : std::string();
}

std::string CameraSession::build(const Request& r) {
  const std::string authorization = authorizationFor(r.method, r.uri);
  return buildRequest({.method = r.method,
                       .uri = r.uri,
                       .seq = seq,
                       .acceptSdp = r.acceptSdp,
                       .authorization = authorization,
                       .session = r.withSession ? std::string_view(session) : std::string_view(),
                       .extra = r.extra});
}

CameraSession::Request CameraSession::keepAliveRequest() const {
  if (ownDialect()) return {.method = "OPTIONS", .uri = camera_.settings.biosUri, .acceptSdp = true};
  // Standard form: the Session header is what keeps a session alive.
  return {.method = "OPTIONS", .uri = camera_.settings.biosUri, .withSession = true};
}

CameraSession::Request CameraSession::teardownRequest() const {
  // Before PLAY, the stream URL is the only one the camera knows us by.
  return {.method = "TEARDOWN",
          .uri = ownDialect() || playUrl_.empty() ? camera_.settings.fullUri : playUrl_,
          .withSession = true};
}

std::string CameraSession::refusal(std::string_view method, std::string_view response) const {
  return fmt::format("camera refused {}: {}", method, escapeForLog(statusLine(response)));
}

asio::awaitable<bool> CameraSession::send(std::string text, bool withinDeadline) {
  writing_ = true;
  asio::error_code ec;
  if (withinDeadline) {
    auto result = co_await (asio::async_write(stream_, asio::buffer(text), as_tuple(use_awaitable)) ||
                            deadline_.async_wait(as_tuple(use_awaitable)));
    ec = result.index() == 0 ? std::get<0>(std::get<0>(result)) : asio::error::timed_out;
  } else {
    // Waits for room rather than failing on a full socket buffer.
    auto [error, n] = co_await asio::async_write(stream_, asio::buffer(text), as_tuple(use_awaitable));
    ec = error;
  }
  writing_ = false;
  if (!ec) ++seq;
  if (stopped_) {
    // stop() came while this request was going out: the TEARDOWN goes right behind it, on the
    // same connection, unless this one was cut short (the camera would read garbage).
    if (!ec && stream_.is_open()) {
      co_await finishTeardown(build(teardownRequest()), 0);
    } else {
      closeNow();
    }
    co_return false;
  }
  co_return !ec;
}

asio::awaitable<void> CameraSession::finishTeardown(std::string text, std::size_t done) {
  writing_ = true;
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text.data() + done, text.size() - done),
                                            as_tuple(use_awaitable));
  writing_ = false;
  if (!ec) ++seq;
  closeNow();
}

asio::awaitable<CameraSession::Answer> CameraSession::readAnswer() {
  std::size_t earlyBytes = 0;
  for (const auto& f : early_) earlyBytes += f.size();
  for (;;) {
    const std::string_view have = unread();
    const AnswerPiece piece = nextAnswerPiece(have, kMaxResponseBody);
    if (piece.kind == AnswerPiece::Kind::kTooLarge) co_return Answer{{}, std::string(kReceiveFailed)};
    if (piece.kind == AnswerPiece::Kind::kAnswer) {
      Answer answer{std::string(have.substr(0, piece.length)), {}};
      begin_ += piece.length;
      co_return answer;
    }
    if (piece.kind == AnswerPiece::Kind::kFrame) {
      // Media before or between answers: cut out whole and kept for when the session plays.
      if (earlyBytes + piece.length <= kMaxEarlyBytes) {
        early_.emplace_back(std::span<const std::uint8_t>(buffer_.data() + begin_, piece.length));
        earlyBytes += piece.length;
      }
      begin_ += piece.length;
      continue;
    }
    compact();
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    auto result = co_await (stream_.async_read_some(freeSpace(), as_tuple(use_awaitable)) ||
                            deadline_.async_wait(as_tuple(use_awaitable)));
    if (result.index() != 0 || std::get<0>(std::get<0>(result)) || stopped_) {
      co_return Answer{{}, std::string(kReceiveFailed)};
    }
    end_ += std::get<1>(std::get<0>(result));
  }
}

asio::awaitable<CameraSession::Answer> CameraSession::transact(const Request& request) {
  deadline_.expires_after(Camera::kResponseTimeLimit);
  std::string text = build(request);
  const bool sent = co_await send(std::move(text), true);
  if (!sent) co_return Answer{{}, std::string(kReceiveFailed)};
  co_return co_await readAnswer();
}

asio::awaitable<CameraSession::Answer> CameraSession::exchange(Request request) {
  for (int attempt = 0;; ++attempt) {
    Answer answer = co_await transact(request);
    if (!answer.failure.empty() || responseStatus(answer.response) != 401) co_return answer;
    // Refused: once more with the authorisation the new challenge asks for, never twice.
    if (attempt > 0 ||
        authenticator_->Update(parseAuthChallenges(answer.response)) != Authenticator::Outcome::kRetry) {
      co_return Answer{{}, refusal(request.method, answer.response)};
    }
  }
}

asio::awaitable<std::optional<std::string>> CameraSession::prepare() {
  if (auto failed = co_await connect()) co_return failed;
  seq = 1;

  // The first OPTIONS is not answered again on a 401: its challenge decides the dialect.
  const Request options{.method = "OPTIONS", .uri = camera_.settings.biosUri};
  Answer answer = co_await transact(options);
  if (!answer.failure.empty()) co_return answer.failure;
  auto challenge = parseChallenge(answer.response);
  challengedOptions_ = challenge.has_value();
  if (challenge) {
    // The camera's own dialect: one digest response, for OPTIONS over the base URI, reused.
    realm = std::move(challenge->realm);
    nonce = std::move(challenge->nonce);
    auth = camera_.calcAuth(realm, nonce, "OPTIONS");
    const Request authorized = keepAliveRequest();
    answer = co_await transact(authorized);
    if (!answer.failure.empty()) co_return answer.failure;
  } else if (responseStatus(answer.response) == 401 &&
             authenticator_->Update(parseAuthChallenges(answer.response)) != Authenticator::Outcome::kRetry) {
    co_return std::string("realm and nonce not matched");
  }
  // Without a challenge the handshake goes on without Authorization until a request is refused.

  const std::string& fullUri = camera_.settings.fullUri;
  Request describe{.method = "DESCRIBE", .uri = fullUri};
  answer = co_await exchange(std::move(describe));
  if (!answer.failure.empty()) co_return answer.failure;
  const auto controls =
      responseStatus(answer.response) == 200 ? describeControls(answer.response, fullUri) : std::nullopt;
  const std::string setupUrl = controls ? controls->video : fullUri + "/trackID=0";

  Request setup{.method = "SETUP", .uri = setupUrl, .extra = std::string(kInterleavedTransport)};
  answer = co_await exchange(std::move(setup));
  if (!answer.failure.empty()) co_return answer.failure;
  auto sessionHeader = parseSession(answer.response);
  if (!sessionHeader) co_return std::string("session not matched");
  session = std::move(sessionHeader->id);
  const std::int64_t alive = camera_.settings.alive;
  keepAliveEvery_ = std::chrono::seconds(alive);
  if (alive > 0 && sessionHeader->timeout && *sessionHeader->timeout > 0 &&
      alive >= *sessionHeader->timeout) {
    // The camera would drop the session between two keep-alives.
    keepAliveEvery_ = std::chrono::milliseconds(*sessionHeader->timeout * 500);
    logger->Print(fmt::format("camera session times out after {}s: keep-alive every {}ms",
                              *sessionHeader->timeout, keepAliveEvery_.count()));
  }

  // GCC 12 destroys a braced temporary in a co_await expression twice: requests are named.
  Request play{.method = "PLAY", .uri = fullUri, .withSession = true, .extra = std::string(kPlayRange)};
  playUrl_ = fullUri;
  answer = co_await exchange(play);
  if (!answer.failure.empty()) co_return answer.failure;
  // Refused at the URL DESCRIBE used: try the aggregate control the SDP names. A camera that
  // did not challenge OPTIONS also gets the base URL, which "a=control:*" stands for (some
  // servers refuse PLAY at a DESCRIBE URL that carries a query); the original dialect never
  // gets a request it did not get before.
  const int status = responseStatus(answer.response);
  const bool namedAggregate = controls && controls->aggregate != controls->base;
  if ((status == 404 || status == 454) && controls && controls->aggregate != playUrl_ &&
      (namedAggregate || !challengedOptions_)) {
    playUrl_ = controls->aggregate;
    play.uri = playUrl_;
    answer = co_await exchange(play);
    if (!answer.failure.empty()) co_return answer.failure;
  }
  if (!playAccepted(answer.response)) co_return std::string("PLAY failed");

  // A large handshake answer may have grown the buffer; the stream needs no more than usual.
  if (buffer_.size() > kReadBuffer && end_ - begin_ <= kReadBuffer) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    buffer_.resize(kReadBuffer);
    buffer_.shrink_to_fit();
  }
  co_return std::nullopt;
}

void CameraSession::start(FrameSink& stream, std::function<void()> ended) {
  ended_ = std::move(ended);
  started_ = true;
  lastMedia_ = Clock::now();
  const auto executor = stream_.get_executor();
  auto self = shared_from_this();
  if (keepAliveEvery_.count() > 0) {
    asio::co_spawn(
        executor, [self]() { return self->keepAliveThread(); }, asio::detached);
  } else {
    logger->Print(fmt::format("camera keep-alive disabled: interval {}s", camera_.settings.alive));
  }
  asio::co_spawn(
      executor, [self, &stream]() { return self->transportThread(stream); },
      asio::bind_cancellation_slot(stopReader_.slot(), asio::detached));
  asio::co_spawn(
      executor, [self]() { return self->stallWatch(); }, asio::detached);
}

void CameraSession::stop() {
  if (stopped_) return;
  stopped_ = true;
  keepAlive_.cancel();
  stallTimer_.cancel();
  stopReader_.emit(asio::cancellation_type::terminal);
  if (connected_ && stream_.is_open()) {
    // Whatever is still to go gets a bounded time; the loop never waits for the camera.
    closeLimit_.expires_after(kCloseLimit);
    closeLimit_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (!ec) self->closeNow();
    });
    // A request still being written usually means only that its completion has not been
    // delivered yet: the send path finishes it and sends the TEARDOWN behind it.
    if (writing_) return;
    std::string text = build(teardownRequest());
    asio::error_code error;
    std::size_t done = 0;
    while (done < text.size() && !error)
      done += stream_.writeNow(asio::buffer(text.data() + done, text.size() - done), error);
    if (done < text.size() && error == asio::error::would_block) {
      // The camera's window is full: the rest goes when it reads again, within the limit.
      asio::co_spawn(
          stream_.get_executor(),
          [self = shared_from_this(), text = std::move(text), done]() mutable {
            return self->finishTeardown(std::move(text), done);
          },
          asio::detached);
      return;
    }
    if (!error) ++seq;
  }
  closeNow();
}

void CameraSession::closeNow() {
  if (!stream_.is_open()) {
    if (auto closed = std::exchange(closed_, nullptr)) closed();
    return;
  }
  if (connected_) {
    // Closing with unread media would reset the connection, and the camera could lose the
    // TEARDOWN with it: drop what has arrived so the close is an orderly one.
    static std::array<std::uint8_t, 64 * 1024> scratch;
    asio::error_code ignored;
    for (std::size_t drained = 0; drained < kMaxDrain;) {
      const std::size_t n = stream_.readNow(asio::buffer(scratch), ignored);
      if (ignored || n == 0) break;
      drained += n;
    }
  }
  stream_.close();
  deadline_.cancel();
  closeLimit_.cancel();
  if (auto closed = std::exchange(closed_, nullptr)) closed();
}

void CameraSession::endByItself() {
  if (stopped_) return;
  stop();
  if (auto ended = std::exchange(ended_, nullptr)) ended();
}

void CameraSession::onAnswerAmongFrames(std::string_view header) {
  const int status = responseStatus(header);
  if (status != 401) {
    if (status >= 200 && status < 300) keepAliveRefused_ = false;
    return;
  }
  if (ownDialect()) {
    // The camera's own dialect keeps its form: the one response, computed again for the new nonce.
    auto challenge = parseChallenge(header);
    if (keepAliveRefused_ || !challenge) logger->Fatal(refusal("OPTIONS", header));
    realm = std::move(challenge->realm);
    nonce = std::move(challenge->nonce);
    auth = camera_.calcAuth(realm, nonce, "OPTIONS");
    keepAliveRefused_ = true;
  } else if (authenticator_->Update(parseAuthChallenges(header)) != Authenticator::Outcome::kRetry) {
    logger->Fatal(refusal("OPTIONS", header));
  }
  // A refused keep-alive goes again at once with the new authorisation: waiting a whole
  // interval could let the camera's session time out.
  sendNow_ = true;
  keepAlive_.cancel();
}

asio::awaitable<void> CameraSession::keepAliveThread() {
  for (;;) {
    if (!sendNow_) {
      keepAlive_.expires_after(keepAliveEvery_);
      co_await keepAlive_.async_wait(as_tuple(use_awaitable));
    }
    sendNow_ = false;
    if (stopped_) co_return;
    // A failed write leaves the CSeq where it was, and the reader sees the connection end.
    std::string text = build(keepAliveRequest());
    const bool sent = co_await send(std::move(text), false);
    if (stopped_) co_return;
    (void)sent;
  }
}

asio::awaitable<void> CameraSession::stallWatch() {
  for (;;) {
    const auto now = Clock::now();
    if (!handingOver_ && now - lastMedia_ >= kStallLimit) {
      logger->Print(fmt::format("camera stream stalled: no media for {}s", kStallLimit.count()));
      endByItself();
      co_return;
    }
    // Time spent waiting for the server is not the camera's silence.
    stallTimer_.expires_at(handingOver_ ? now + kStallLimit : lastMedia_ + kStallLimit);
    co_await stallTimer_.async_wait(as_tuple(use_awaitable));
    if (stopped_) co_return;
  }
}

asio::awaitable<bool> CameraSession::handOver(FrameSink& stream, std::span<const FrameView> frames) {
  // A read that completed just before "close" stopped the session brings nothing more.
  if (stopped_) co_return false;
  if (!stream.HasRoom()) {
    // Time spent waiting for the server is not the camera's silence.
    handingOver_ = true;
    const bool room = co_await stream.WaitForRoom();
    handingOver_ = false;
    if (!room || stopped_) co_return false;
  }
  // Taken at once, with no wait between the checks above and the hand-over.
  stream.Take(frames);
  lastMedia_ = Clock::now();
  co_return true;
}

asio::awaitable<void> CameraSession::transportThread(FrameSink& stream) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<FrameView> frames;
  if (!early_.empty()) {
    for (const Frame& f : early_) frames.push_back(f.bytes());
    const bool going = co_await handOver(stream, frames);
    early_.clear();
    if (!going) co_return;
  }

  FrameCutter cutter;
  asio::error_code error;
  for (;;) {
    frames.clear();
    for (;;) {
      const std::size_t at = begin_;
      const auto cut = cutter.Next({buffer_.data() + at, end_ - at});
      begin_ += cut.consumed;
      if (cut.kind == FrameCutter::Cut::Kind::kNeedMore) break;
      if (cut.kind == FrameCutter::Cut::Kind::kSkipped) {
        logger->Print(fmt::format("get rid of: {}\n", cut.skipped));
      } else if (cut.kind == FrameCutter::Cut::Kind::kResponse) {
        onAnswerAmongFrames({reinterpret_cast<const char*>(buffer_.data()) + at + cut.offset, cut.length});
      } else if (cut.kind == FrameCutter::Cut::Kind::kFrame) {
        frames.emplace_back(buffer_.data() + at + cut.offset, cut.length);
      }
    }
    // The frames point into the buffer: they are taken before it is compacted or read into.
    if (!frames.empty() && !co_await handOver(stream, frames)) co_return;
    compact();
    auto [ec, n] = co_await stream_.async_read_some(freeSpace(), as_tuple(use_awaitable));
    if (ec) {
      error = ec;
      break;
    }
    end_ += n;
  }
  // A session stopped from outside is not this reader's to report.
  if (!stopped_) {
    logger->Print("camera connection lost:" + error.message());
    endByItself();
  }
}

}  // namespace vrqnd
