#include "camera/session.hpp"

#include <fmt/format.h>

#include <array>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <cstring>
#include <utility>

#include "camera/auth.hpp"
#include "camera/camera_tls.hpp"
#include "camera/digest.hpp"
#include "camera/frame_cutter.hpp"
#include "camera/rtsp.hpp"
#include "camera/sdp.hpp"
#include "net/connect.hpp"
#include "net/drained_read.hpp"

namespace vrqnd {

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

// Reads go into one buffer per session; it holds at least one whole frame or response header.
constexpr std::size_t kReadBuffer = 256 * 1024;
constexpr std::size_t kMinFree = 80 * 1024;
constexpr std::size_t kMaxDrain = 16 * 1024 * 1024;
// Media read only to be dropped at the end of a session, by every session.
std::array<std::uint8_t, 64 * 1024> dropped;
// Frames that come before PLAY is answered are kept up to this many bytes.
constexpr std::size_t kMaxEarlyBytes = 2 * 1024 * 1024;
// A handshake request that did not go out whole or got no answer in time.
constexpr std::string_view kNoAnswer = "camera message receive failed";

}  // namespace

CameraSession::CameraSession(CameraSettings settings, Logger* logger_, const asio::any_io_executor& executor,
                             std::function<void()> closed, std::shared_ptr<const CameraTls> tls)
    : settings_(std::move(settings)),
      tls_(std::move(tls)),
      logger(logger_),
      stream_(executor),
      deadline_(executor),
      keepAlive_(executor),
      stallTimer_(executor),
      closeLimit_(executor),
      closed_(std::move(closed)),
      buffer_(kReadBuffer),
      authenticator_(std::make_unique<Authenticator>(settings_.username, settings_.password)) {}

CameraSession::~CameraSession() = default;

std::string_view CameraSession::unread() const {
  return {reinterpret_cast<const char*>(buffer_.data()) + begin_, end_ - begin_};
}

void CameraSession::compact(bool always) {
  if (begin_ == end_) {
    begin_ = end_ = 0;
  } else if (begin_ > 0 && (always || buffer_.size() - end_ < kMinFree)) {
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
}

asio::mutable_buffer CameraSession::freeSpace() {
  return asio::buffer(buffer_.data() + end_, buffer_.size() - end_);
}

asio::awaitable<std::optional<std::string>> CameraSession::connect() {
  const std::string failed = "camera connect failed";
  deadline_.expires_after(kResponseTimeLimit);
  const bool connected =
      co_await net::connectWithin(stream_.Tcp(), settings_.host, settings_.port, deadline_);
  if (!connected || phase_ == Phase::kStopped) co_return failed;
  // Non-blocking, so TEARDOWN and the drain in stop() can never wedge the process.
  net::prepareConnection(stream_.Tcp());
  if (tls_) {
    // Until the camera is trusted nothing is sent, a TEARDOWN included: stop() only closes.
    std::string early;
    const net::Fingerprint* pin = tls_->pin ? &*tls_->pin : nullptr;
    auto failure =
        co_await net::clientHandshake(stream_, *tls_->context, settings_.host, deadline_, early, pin);
    if (phase_ == Phase::kStopped) co_return failed;
    if (failure) co_return failed + " over TLS: " + net::describeHandshakeFailure(*failure, tls_->setting);
    // A camera speaks only when asked, but whatever came with the handshake is the stream's.
    if (buffer_.size() < early.size()) buffer_.resize(early.size());
    std::memcpy(buffer_.data(), early.data(), early.size());
    end_ = early.size();
  }
  phase_ = Phase::kHandshaking;
  co_return std::nullopt;
}

std::string CameraSession::authorizationFor(std::string_view method, std::string_view uri) {
  if (dialect_ == Dialect::kOwn) {
    // One response, computed for OPTIONS over the base URI, on the requests that carry it.
    if (method != "OPTIONS" && method != "TEARDOWN") return {};
    return digestAuthorizationLine(uri, Credentials{settings_.username, realm, nonce, ownResponse_});
  }
  return authenticator_->HasChallenge() ? authenticator_->Authorization(method, uri) : std::string();
}

void CameraSession::takeOwnChallenge(std::string realm_, std::string nonce_) {
  realm = std::move(realm_);
  nonce = std::move(nonce_);
  ownResponse_ = calcAuth(settings_, realm, nonce, "OPTIONS");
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

CameraSession::Request CameraSession::keepAlive() const {
  if (dialect_ == Dialect::kOwn) return {.method = "OPTIONS", .uri = settings_.biosUri, .acceptSdp = true};
  // Standard form: the Session header is what keeps a session alive.
  return {.method = "OPTIONS", .uri = settings_.biosUri, .withSession = true};
}

CameraSession::Request CameraSession::teardown() const {
  // Before PLAY, the stream URL is the only one the camera knows us by.
  return {.method = "TEARDOWN",
          .uri = dialect_ == Dialect::kOwn || playUrl_.empty() ? settings_.fullUri : playUrl_,
          .withSession = true};
}

std::optional<std::string> CameraSession::refused(std::string_view method, std::string_view response,
                                                  bool again) {
  if (!again) {
    if (dialect_ == Dialect::kOwn && method == "OPTIONS") {
      // The own dialect keeps its form: the one response, computed again for the new nonce.
      if (auto challenge = parseChallenge(response)) {
        takeOwnChallenge(std::move(challenge->realm), std::move(challenge->nonce));
        return std::nullopt;
      }
    } else if (authenticator_->Update(parseAuthChallenges(response)) == Authenticator::Outcome::kRetry) {
      // From here on every request carries a digest for its own method and URI.
      dialect_ = Dialect::kStandard;
      return std::nullopt;
    }
  }
  return refusal(method, response);
}

std::string CameraSession::refusal(std::string_view method, std::string_view response) const {
  return fmt::format("camera refused {}: {}", method, escapeForLog(responseStatusLine(response)));
}

asio::awaitable<bool> CameraSession::send(std::string text, bool withinDeadline) {
  sending_ = true;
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
  sending_ = false;
  if (!ec) ++seq;
  if (phase_ == Phase::kStopped) {
    // stop() came while this request was going out: the TEARDOWN goes right behind it, on the
    // same connection, unless this one was cut short (the camera would read garbage).
    if (!ec && stream_.IsOpen() && !session.empty()) {
      co_await finishTeardown(build(teardown()), 0);
    } else {
      closeNow();
    }
    co_return false;
  }
  co_return !ec;
}

asio::awaitable<void> CameraSession::finishTeardown(std::string text, std::size_t done) {
  sending_ = true;
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text.data() + done, text.size() - done),
                                            as_tuple(use_awaitable));
  sending_ = false;
  if (ec) {
    closeNow();
    co_return;
  }
  ++seq;
  co_await closeAfterTeardown();
}

asio::awaitable<CameraSession::Answer> CameraSession::readAnswer() {
  const Answer lost{{}, {SessionOutcome::Kind::kLost, std::string(kNoAnswer)}};
  std::size_t earlyBytes = 0;
  for (const auto& f : early_) earlyBytes += f.size();
  for (;;) {
    const std::string_view have = unread();
    const AnswerPiece piece = nextAnswerPiece(have, kMaxResponseBody);
    if (piece.kind == AnswerPiece::Kind::kTooLarge) co_return lost;
    if (piece.kind == AnswerPiece::Kind::kAnswer) {
      Answer answer{std::string(have.substr(0, piece.length))};
      begin_ += piece.length;
      co_return answer;
    }
    if (piece.kind == AnswerPiece::Kind::kFrame) {
      // Media before or between answers: cut out whole and kept for when the session plays.
      if (earlyBytes + piece.length <= kMaxEarlyBytes && channels_.contains(buffer_[begin_ + 1])) {
        early_.emplace_back(std::span<const std::uint8_t>(buffer_.data() + begin_, piece.length));
        earlyBytes += piece.length;
      } else {
        ++earlyDropped_;
      }
      begin_ += piece.length;
      continue;
    }
    compact();
    if (end_ == buffer_.size()) buffer_.resize(buffer_.size() * 2);
    auto result = co_await (stream_.async_read_some(freeSpace(), as_tuple(use_awaitable)) ||
                            deadline_.async_wait(as_tuple(use_awaitable)));
    if (result.index() != 0 || std::get<0>(std::get<0>(result)) || phase_ == Phase::kStopped) co_return lost;
    end_ += std::get<1>(std::get<0>(result));
  }
}

asio::awaitable<CameraSession::Answer> CameraSession::ask(const Request& request) {
  deadline_.expires_after(kResponseTimeLimit);
  std::string text = build(request);
  const bool sent = co_await send(std::move(text), true);
  if (!sent) co_return Answer{{}, {SessionOutcome::Kind::kLost, std::string(kNoAnswer)}};
  co_return co_await readAnswer();
}

asio::awaitable<CameraSession::Answer> CameraSession::askAuthorized(Request request) {
  for (bool again = false;; again = true) {
    Answer answer = co_await ask(request);
    if (answer.failed() || responseStatus(answer.response) != 401) co_return answer;
    if (auto line = refused(request.method, answer.response, again)) {
      co_return Answer{{}, {SessionOutcome::Kind::kRefused, std::move(*line)}};
    }
  }
}

asio::awaitable<SessionOutcome> CameraSession::prepare() {
  using Kind = SessionOutcome::Kind;
  auto notConnected = co_await connect();
  if (notConnected) co_return SessionOutcome{Kind::kLost, std::move(*notConnected)};
  seq = 1;

  // The first OPTIONS is not answered again on a 401: its challenge decides the dialect.
  const Request options{.method = "OPTIONS", .uri = settings_.biosUri};
  Answer answer = co_await ask(options);
  if (answer.failed()) co_return answer.failure;
  auto challenge = parseChallenge(answer.response);
  const bool challengedOptions = challenge.has_value();
  if (challenge) {
    // The camera's own dialect: one digest response, for OPTIONS over the base URI, reused.
    dialect_ = Dialect::kOwn;
    takeOwnChallenge(std::move(challenge->realm), std::move(challenge->nonce));
    const Request authorized{.method = "OPTIONS", .uri = settings_.biosUri, .acceptSdp = true};
    answer = co_await ask(authorized);
    if (answer.failed()) co_return answer.failure;
  } else if (responseStatus(answer.response) == 401 &&
             authenticator_->Update(parseAuthChallenges(answer.response)) != Authenticator::Outcome::kRetry) {
    co_return SessionOutcome{Kind::kLost, "realm and nonce not matched"};
  } else {
    // Without a challenge the handshake goes on without Authorization until a request is refused.
    dialect_ = Dialect::kStandard;
  }

  const std::string& fullUri = settings_.fullUri;
  Request describe{.method = "DESCRIBE", .uri = fullUri};
  answer = co_await askAuthorized(std::move(describe));
  if (answer.failed()) co_return answer.failure;
  const auto controls =
      responseStatus(answer.response) == 200 ? describeControls(answer.response, fullUri) : std::nullopt;
  const std::string setupUrl = controls ? controls->video : fullUri + "/trackID=0";

  Request setup{.method = "SETUP", .uri = setupUrl, .extra = std::string(kInterleavedTransport)};
  answer = co_await askAuthorized(std::move(setup));
  if (answer.failed()) co_return answer.failure;
  if (const int status = responseStatus(answer.response); status != 0 && (status < 200 || status > 299)) {
    std::string line = refusal("SETUP", answer.response);
    // The answer of a camera that streams over UDP alone, which the bridge cannot take.
    if (status == 461) line += "; the camera offers no RTP over TCP";
    co_return SessionOutcome{Kind::kRefused, std::move(line)};
  }
  auto sessionHeader = parseSession(answer.response);
  if (!sessionHeader) co_return SessionOutcome{Kind::kLost, "session not matched"};
  session = std::move(sessionHeader->id);
  // Media comes on the channels the camera names; without a name, on those asked for.
  channels_ = parseInterleaved(answer.response).value_or(InterleavedChannels{});
  const std::int64_t alive = settings_.alive;
  keepAliveEvery_ = std::chrono::seconds(alive);
  if (alive > 0 && sessionHeader->timeout && *sessionHeader->timeout > 0 &&
      alive >= *sessionHeader->timeout) {
    // The camera would drop the session between two keep-alives.
    keepAliveEvery_ = std::chrono::milliseconds(*sessionHeader->timeout * 500);
    logger->Limited("camera session times out",
                    fmt::format("camera session times out after {}s: keep-alive every {}ms",
                                *sessionHeader->timeout, keepAliveEvery_.count()));
  }

  // GCC 12 destroys a braced temporary in a co_await expression twice: requests are named.
  Request play{.method = "PLAY", .uri = fullUri, .withSession = true, .extra = std::string(kPlayRange)};
  playUrl_ = fullUri;
  answer = co_await askAuthorized(play);
  if (answer.failed()) co_return answer.failure;
  // Refused at the URL DESCRIBE used: try the aggregate control the SDP names. A camera that
  // did not challenge OPTIONS also gets the base URL, which "a=control:*" stands for (some
  // servers refuse PLAY at a DESCRIBE URL that carries a query); the original dialect never
  // gets a request it did not get before.
  const int status = responseStatus(answer.response);
  const bool namedAggregate = controls && controls->aggregate != controls->base;
  if ((status == 404 || status == 454) && controls && controls->aggregate != playUrl_ &&
      (namedAggregate || !challengedOptions)) {
    playUrl_ = controls->aggregate;
    play.uri = playUrl_;
    answer = co_await askAuthorized(play);
    if (answer.failed()) co_return answer.failure;
  }
  if (!playAccepted(answer.response)) co_return SessionOutcome{Kind::kLost, "PLAY failed"};

  // A large handshake answer may have grown the buffer; the stream needs no more than usual.
  if (buffer_.size() > kReadBuffer && end_ - begin_ <= kReadBuffer) {
    compact(true);
    buffer_.resize(kReadBuffer);
    buffer_.shrink_to_fit();
  }
  co_return SessionOutcome{};
}

void CameraSession::start(FrameSink& sink, std::function<void(SessionOutcome)> ended) {
  ended_ = std::move(ended);
  phase_ = Phase::kPlaying;
  lastMedia_ = Clock::now();
  const auto executor = stream_.get_executor();
  auto self = shared_from_this();
  if (keepAliveEvery_.count() > 0) {
    asio::co_spawn(
        executor, [self]() { return self->keepAliveThread(); }, asio::detached);
  } else {
    // Once a session: as often as the server asks for one.
    logger->Limited("camera keep-alive disabled",
                    fmt::format("camera keep-alive disabled: interval {}s", settings_.alive));
  }
  asio::co_spawn(
      executor, [self, &sink]() { return self->transportThread(sink); },
      asio::bind_cancellation_slot(stopReader_.slot(), asio::detached));
  asio::co_spawn(
      executor, [self]() { return self->stallWatch(); }, asio::detached);
}

void CameraSession::stop(bool tearDown) {
  if (phase_ == Phase::kStopped) return;
  phase_ = Phase::kStopped;
  keepAlive_.cancel();
  stallTimer_.cancel();
  stopReader_.emit(asio::cancellation_type::terminal);
  // A TEARDOWN names a session; before the camera has given one there is nothing to tear down.
  if (tearDown && !session.empty() && stream_.IsOpen()) {
    // Whatever is still to go gets a bounded time; the loop never waits for the camera.
    closeLimit_.expires_after(kCloseLimit);
    closeLimit_.async_wait([self = shared_from_this()](asio::error_code ec) {
      if (!ec) self->closeNow();
    });
    // A request still being written usually means only that its completion has not been
    // delivered yet: the send path finishes it and sends the TEARDOWN behind it.
    if (sending_) return;
    std::string text = build(teardown());
    asio::error_code error;
    std::size_t done = 0;
    while (done < text.size() && !error)
      done += stream_.WriteNow(asio::buffer(text.data() + done, text.size() - done), error);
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
    if (!error) {
      ++seq;
      asio::co_spawn(
          stream_.get_executor(), [self = shared_from_this()] { return self->closeAfterTeardown(); },
          asio::detached);
      return;
    }
  }
  closeNow();
}

asio::awaitable<void> CameraSession::closeAfterTeardown() {
  // The camera may read the TEARDOWN only once the media ahead of it is off its hands (a TLS
  // terminator blocked writing to this side does), and a close while media still comes resets
  // the connection, the unread TEARDOWN with it. So media is dropped until the camera answers
  // the TEARDOWN or closes, within the close limit; the sending side stays open, as a terminator
  // that sees it end while it still has media to send resets the connection too.
  const std::string cseq = std::to_string(seq - 1);
  std::string rest(unread());
  for (;;) {
    const AnswerPiece piece = nextAnswerPiece(rest, kMaxResponseBody);
    if (piece.kind == AnswerPiece::Kind::kTooLarge || rest.size() > kReadBuffer + kMaxResponseBody) break;
    if (piece.kind == AnswerPiece::Kind::kFrame) {
      rest.erase(0, piece.length);
      continue;
    }
    if (piece.kind == AnswerPiece::Kind::kAnswer) {
      bool answered = false;
      forEachHeader(std::string_view(rest).substr(0, piece.length),
                    [&](std::string_view name, std::string_view value) {
                      if (equalsIgnoringCase(name, "CSeq") && value == cseq) answered = true;
                    });
      if (answered) break;
      rest.erase(0, piece.length);  // the answer to a request that went before the TEARDOWN
      continue;
    }
    auto [ec, n] = co_await stream_.async_read_some(asio::buffer(dropped), as_tuple(use_awaitable));
    if (ec) break;
    rest.append(reinterpret_cast<const char*>(dropped.data()), n);
  }
  closeNow();
}

void CameraSession::closeNow() {
  if (stream_.IsOpen()) {
    // Closing with unread media would reset the connection, and the camera could lose the
    // TEARDOWN with it: drop what has arrived so the close is an orderly one.
    // Read off the TCP connection itself: dropped bytes need no decrypting, TLS or not.
    asio::error_code ignored;
    for (std::size_t drained = 0; drained < kMaxDrain;) {
      const std::size_t n = stream_.Tcp().read_some(asio::buffer(dropped), ignored);
      if (ignored || n == 0) break;
      drained += n;
    }
    stream_.Close();
    closeLimit_.cancel();
  }
  // Also ends a connect still resolving the name: past its deadline, it connects nothing.
  deadline_.expires_at(asio::steady_timer::time_point::min());
  if (auto closed = std::exchange(closed_, nullptr)) closed();
}

void CameraSession::endByItself(SessionOutcome outcome) {
  if (phase_ == Phase::kStopped) return;
  const bool refused = outcome.kind == SessionOutcome::Kind::kRefused;
  // The owner hears first and decides (a refusal may end the process); the session then stops.
  if (auto ended = std::exchange(ended_, nullptr)) ended(std::move(outcome));
  stop(!refused);
}

bool CameraSession::onAnswerAmongFrames(std::string_view header) {
  const int status = responseStatus(header);
  if (status != 401) {
    if (status >= 200 && status < 300) keepAliveRefused_ = false;
    return true;
  }
  if (auto line = refused("OPTIONS", header, keepAliveRefused_)) {
    endByItself({SessionOutcome::Kind::kRefused, std::move(*line)});
    return false;
  }
  // A refused keep-alive goes again at once with the new authorisation: waiting a whole
  // interval could let the camera's session time out.
  keepAliveRefused_ = true;
  sendNow_ = true;
  keepAlive_.cancel();
  return true;
}

asio::awaitable<void> CameraSession::keepAliveThread() {
  for (;;) {
    if (!sendNow_) {
      keepAlive_.expires_after(keepAliveEvery_);
      co_await keepAlive_.async_wait(as_tuple(use_awaitable));
    }
    sendNow_ = false;
    if (phase_ == Phase::kStopped) co_return;
    // A failed write leaves the CSeq where it was, and the reader sees the connection end.
    std::string text = build(keepAlive());
    const bool sent = co_await send(std::move(text), false);
    if (!sent && phase_ == Phase::kStopped) co_return;
  }
}

asio::awaitable<void> CameraSession::stallWatch() {
  for (;;) {
    const auto now = Clock::now();
    if (!handingOver_ && now - lastMedia_ >= kStallLimit) {
      endByItself({SessionOutcome::Kind::kLost,
                   fmt::format("camera stream stalled: no media for {}s", kStallLimit.count())});
      co_return;
    }
    // Time spent waiting for the server is not the camera's silence.
    stallTimer_.expires_at(handingOver_ ? now + kStallLimit : lastMedia_ + kStallLimit);
    co_await stallTimer_.async_wait(as_tuple(use_awaitable));
    if (phase_ == Phase::kStopped) co_return;
  }
}

asio::awaitable<bool> CameraSession::handOver(FrameSink& sink, std::span<const FrameView> frames) {
  // A read that completed just before "close" stopped the session brings nothing more.
  if (phase_ == Phase::kStopped) co_return false;
  if (!sink.HasRoom()) {
    // Time spent waiting for the server is not the camera's silence.
    handingOver_ = true;
    const bool room = co_await sink.WaitForRoom();
    handingOver_ = false;
    if (!room || phase_ == Phase::kStopped) co_return false;
  }
  // Taken at once, with no wait between the checks above and the hand-over.
  sink.Take(frames);
  lastMedia_ = Clock::now();
  co_return true;
}

asio::awaitable<void> CameraSession::transportThread(FrameSink& sink) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<FrameView> frames;
  if (earlyDropped_ > 0) {
    logger->Print(
        fmt::format("dropped {} frames that came before the PLAY answer: beyond the first {} bytes, "
                    "or on a channel not set up",
                    earlyDropped_, kMaxEarlyBytes));
  }
  if (!early_.empty()) {
    for (const Frame& f : early_) frames.push_back(f.bytes());
    const bool going = co_await handOver(sink, frames);
    early_.clear();
    if (!going) co_return;
  }

  FrameCutter cutter(channels_);
  asio::error_code error;
  if (!stream_.IsTls()) net::askForReadHints(stream_.Tcp());
  for (;;) {
    frames.clear();
    for (;;) {
      const std::size_t at = begin_;
      const auto cut = cutter.Next({buffer_.data() + at, end_ - at});
      begin_ += cut.consumed;
      if (cut.kind == FrameCutter::Cut::Kind::kNeedMore) break;
      if (cut.kind == FrameCutter::Cut::Kind::kSkipped) {
        logger->Limited("get rid of", fmt::format("get rid of: {}\n", cut.skipped));
      } else if (cut.kind == FrameCutter::Cut::Kind::kResponse) {
        const bool going = onAnswerAmongFrames(
            {reinterpret_cast<const char*>(buffer_.data()) + at + cut.offset, cut.length});
        if (!going) co_return;
      } else if (cut.kind == FrameCutter::Cut::Kind::kFrame) {
        frames.emplace_back(buffer_.data() + at + cut.offset, cut.length);
      }
    }
    // The frames point into the buffer: they are taken before it is compacted or read into.
    // Nearly always the taker has room, and they go without a coroutine of their own.
    if (!frames.empty() && phase_ != Phase::kStopped && sink.HasRoom()) {
      sink.Take(frames);
      lastMedia_ = Clock::now();
    } else if (!frames.empty()) {
      const bool going = co_await handOver(sink, frames);
      if (!going) co_return;
    }
    compact();
    std::tuple<asio::error_code, std::size_t> read;
    if (stream_.IsTls()) {
      read = co_await stream_.async_read_some(freeSpace(), as_tuple(use_awaitable));
    } else {
      // When the last read emptied the socket, this one waits for more to arrive.
      read = co_await net::asyncReadDrained(stream_.Tcp(), freeSpace(), as_tuple(use_awaitable));
    }
    auto [ec, n] = read;
    if (ec) {
      error = ec;
      break;
    }
    end_ += n;
  }
  // A session stopped from outside is not this reader's to report.
  endByItself({SessionOutcome::Kind::kLost, "camera connection lost:" + error.message()});
}

}  // namespace vrqnd
