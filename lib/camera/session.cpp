#include "camera/session.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <utility>

#include "camera/camera_tls.hpp"
#include "camera/frame_cutter.hpp"
#include "camera/rtsp.hpp"

namespace vrqnd {

namespace {

using asio::use_awaitable;
using asio::experimental::as_tuple;
using Clock = std::chrono::steady_clock;
using Kind = SessionOutcome::Kind;

// A handshake request that did not end in an answer: refused, or lost with the line why.
SessionOutcome endedBy(const Reply& reply) {
  return {reply.kind == Reply::Kind::kRefused ? Kind::kRefused : Kind::kLost, reply.line};
}

}  // namespace

CameraSession::CameraSession(CameraSettings settings, Logger* logger, const asio::any_io_executor& executor,
                             std::function<void()> closed, std::shared_ptr<const CameraTls> tls)
    : settings_(std::move(settings)),
      tls_(std::move(tls)),
      logger_(logger),
      connection_(settings_, executor, [this] { return stopped(); }),
      keepAlive_(executor),
      stallTimer_(executor),
      closeLimit_(executor),
      closed_(std::move(closed)),
      // Before PLAY, the stream URL is the only one the camera knows us by.
      controlUri_(settings_.fullUri) {}

CameraSession::~CameraSession() = default;

RequestLine CameraSession::keepAlive() const {
  if (connection_.Kind() == Dialect::kOriginal) {
    return {.method = "OPTIONS", .uri = settings_.biosUri, .acceptSdp = true};
  }
  // Standard form: the Session header is what keeps a session alive.
  return {.method = "OPTIONS", .uri = settings_.biosUri, .withSession = true};
}

RequestLine CameraSession::teardown() const {
  return {.method = "TEARDOWN",
          .uri = connection_.Kind() == Dialect::kOriginal ? settings_.fullUri : controlUri_,
          .withSession = true};
}

asio::awaitable<Reply> CameraSession::ask(const RequestLine& line, On401 on401) {
  Reply reply = co_await connection_.Request(line, on401);
  if (reply.kind == Reply::Kind::kStopped) co_await teardownBehind(reply.written);
  co_return reply;
}

asio::awaitable<SessionOutcome> CameraSession::Prepare() {
  Learnt learnt;
  std::optional<SessionOutcome> ended = co_await connect();
  if (!ended) ended = co_await options(learnt);
  if (!ended) ended = co_await describe(learnt);
  if (!ended) ended = co_await setup(learnt);
  if (!ended) ended = co_await play(learnt);
  if (ended) co_return *ended;
  // A large handshake answer may have grown the buffer; the stream needs no more than usual.
  connection_.Buffer().Fit();
  co_return SessionOutcome{};
}

CameraSession::Step CameraSession::connect() {
  if (state_ != State::kConnecting) co_return SessionOutcome{Kind::kLost, "camera connect failed"};
  auto failed = co_await connection_.Connect(tls_.get());
  if (failed) co_return SessionOutcome{Kind::kLost, std::move(*failed)};
  state_ = State::kHandshaking;
  co_return std::nullopt;
}

CameraSession::Step CameraSession::options(Learnt& learnt) {
  // The first OPTIONS is not answered again on a 401: its challenge decides the dialect.
  const RequestLine options{.method = "OPTIONS", .uri = settings_.biosUri};
  Reply reply = co_await ask(options, On401::kHandBack);
  if (!reply.Answered()) co_return endedBy(reply);
  auto challenge = parseChallenge(reply.response.text);
  learnt.challengedOptions = challenge.has_value();
  if (challenge) {
    // The camera's original dialect: one digest response, for OPTIONS over the base URI, reused.
    connection_.UseAuthorizer(std::make_unique<OriginalAuthorizer>(settings_, std::move(*challenge)));
    const RequestLine authorized{.method = "OPTIONS", .uri = settings_.biosUri, .acceptSdp = true};
    reply = co_await ask(authorized, On401::kHandBack);
    if (!reply.Answered()) co_return endedBy(reply);
  } else if (reply.response.status == 401 && connection_.Challenged("OPTIONS", reply.response, false)) {
    co_return SessionOutcome{Kind::kLost, "realm and nonce not matched"};
  }
  // Otherwise the standard dialect: without a challenge, no Authorization until a request is
  // refused; after one, a digest per request from DESCRIBE on.
  co_return std::nullopt;
}

CameraSession::Step CameraSession::describe(Learnt& learnt) {
  const RequestLine describe{.method = "DESCRIBE", .uri = settings_.fullUri};
  Reply reply = co_await ask(describe, On401::kAuthorizeAgain);
  if (!reply.Answered()) co_return endedBy(reply);
  if (reply.response.status == 200)
    learnt.controls = describeControls(reply.response.text, settings_.fullUri);
  co_return std::nullopt;
}

CameraSession::Step CameraSession::setup(const Learnt& learnt) {
  const std::string setupUrl = learnt.controls ? learnt.controls->video : settings_.fullUri + "/trackID=0";
  const RequestLine setup{.method = "SETUP", .uri = setupUrl, .extra = std::string(kInterleavedTransport)};
  Reply reply = co_await ask(setup, On401::kAuthorizeAgain);
  if (!reply.Answered()) co_return endedBy(reply);
  const Response& answer = reply.response;
  if (answer.status != 0 && (answer.status < 200 || answer.status > 299)) {
    std::string line = refusalLine("SETUP", answer.text);
    // The answer of a camera that streams over UDP alone, which the bridge cannot take.
    if (answer.status == 461) line += "; the camera offers no RTP over TCP";
    co_return SessionOutcome{Kind::kRefused, std::move(line)};
  }
  auto sessionHeader = parseSession(answer.text);
  if (!sessionHeader) co_return SessionOutcome{Kind::kLost, "session not matched"};
  connection_.UseSession(std::move(sessionHeader->id));
  // Media comes on the channels the camera names; without a name, on those asked for.
  connection_.UseChannels(parseInterleaved(answer.text).value_or(InterleavedChannels{}));
  const std::int64_t alive = settings_.alive;
  keepAliveEvery_ = std::chrono::seconds(alive);
  if (alive > 0 && sessionHeader->timeout && *sessionHeader->timeout > 0 &&
      alive >= *sessionHeader->timeout) {
    // The camera would drop the session between two keep-alives.
    keepAliveEvery_ = std::chrono::milliseconds(*sessionHeader->timeout * 500);
    logger_->Limited("camera session times out",
                     fmt::format("camera session times out after {}s: keep-alive every {}ms",
                                 *sessionHeader->timeout, keepAliveEvery_.count()));
  }
  co_return std::nullopt;
}

CameraSession::Step CameraSession::play(const Learnt& learnt) {
  // GCC 12 destroys a braced temporary in a co_await expression twice: requests are named.
  RequestLine play{
      .method = "PLAY", .uri = controlUri_, .withSession = true, .extra = std::string(kPlayRange)};
  Reply reply = co_await ask(play, On401::kAuthorizeAgain);
  if (!reply.Answered()) co_return endedBy(reply);
  // Refused at the URL DESCRIBE used: try the aggregate control the SDP names. A camera that
  // did not challenge OPTIONS also gets the base URL, which "a=control:*" stands for (some
  // servers refuse PLAY at a DESCRIBE URL that carries a query); the original dialect never
  // gets a request it did not get before.
  const auto& controls = learnt.controls;
  const int status = reply.response.status;
  const bool namedAggregate = controls && controls->aggregate != controls->base;
  if ((status == 404 || status == 454) && controls && controls->aggregate != controlUri_ &&
      (namedAggregate || !learnt.challengedOptions)) {
    controlUri_ = controls->aggregate;
    play.uri = controlUri_;
    reply = co_await ask(play, On401::kAuthorizeAgain);
    if (!reply.Answered()) co_return endedBy(reply);
  }
  if (!playAccepted(reply.response.text)) co_return SessionOutcome{Kind::kLost, "PLAY failed"};
  co_return std::nullopt;
}

void CameraSession::Start(FrameSink& sink, std::function<void(SessionOutcome)> ended) {
  if (state_ != State::kHandshaking) return;
  state_ = State::kPlaying;
  ended_ = std::move(ended);
  lastMedia_ = Clock::now();
  stallTimer_.expires_at(lastMedia_ + kStallLimit);
  const auto executor = keepAlive_.get_executor();
  auto self = shared_from_this();
  if (keepAliveEvery_.count() > 0) {
    keepAlive_.expires_after(keepAliveEvery_);
    asio::co_spawn(
        executor, [self]() { return self->keepAliveThread(); }, asio::detached);
  } else {
    // Once a session: as often as the server asks for one.
    logger_->Limited("camera keep-alive disabled",
                     fmt::format("camera keep-alive disabled: interval {}s", settings_.alive));
  }
  asio::co_spawn(
      executor, [self, &sink]() { return self->transportThread(sink); },
      asio::bind_cancellation_slot(stopReader_.slot(), asio::detached));
  asio::co_spawn(
      executor, [self]() { return self->stallWatch(); }, asio::detached);
}

void CameraSession::Stop(bool tearDown) {
  if (stopped()) return;
  keepAlive_.cancel();
  stallTimer_.cancel();
  stopReader_.emit(asio::cancellation_type::terminal);
  // A TEARDOWN names a session; before the camera has given one there is nothing to tear down.
  if (!tearDown || !connection_.HasSession() || !connection_.IsOpen()) {
    closeNow();
    return;
  }
  state_ = State::kTearingDown;
  // Whatever is still to go gets a bounded time; the loop never waits for the camera.
  closeLimit_.expires_after(kCloseLimit);
  closeLimit_.async_wait([self = shared_from_this()](asio::error_code ec) {
    if (!ec) self->closeNow();
  });
  // A request still being written usually means only that its completion has not been
  // delivered yet: the one writing it finishes it and sends the TEARDOWN behind it.
  if (connection_.Writing()) return;
  std::string text = connection_.Build(teardown());
  asio::error_code error;
  const std::size_t done = connection_.WriteNow(text, error);
  if (done < text.size() && error == asio::error::would_block) {
    // The camera's window is full: the rest goes when it reads again, within the limit.
    asio::co_spawn(
        keepAlive_.get_executor(),
        [self = shared_from_this(), rest = text.substr(done)]() mutable {
          return self->finishTeardown(std::move(rest));
        },
        asio::detached);
    return;
  }
  if (!error) {
    asio::co_spawn(
        keepAlive_.get_executor(), [self = shared_from_this()] { return self->closeAfterTeardown(); },
        asio::detached);
    return;
  }
  closeNow();
}

asio::awaitable<void> CameraSession::teardownBehind(bool written) {
  // Unless the request was cut short (the camera would read garbage), the TEARDOWN goes right
  // behind it, on the same connection.
  if (written && connection_.IsOpen() && connection_.HasSession()) {
    co_await finishTeardown(connection_.Build(teardown()));
  } else {
    closeNow();
  }
}

asio::awaitable<void> CameraSession::finishTeardown(std::string rest) {
  const asio::error_code ec = co_await connection_.Write(std::move(rest), false);
  if (ec) {
    closeNow();
    co_return;
  }
  co_await closeAfterTeardown();
}

asio::awaitable<void> CameraSession::closeAfterTeardown() {
  // The camera may read the TEARDOWN only once the media ahead of it is off its hands (a TLS
  // terminator blocked writing to this side does), and a close while media still comes resets
  // the connection, the unread TEARDOWN with it. So media is dropped until the camera answers
  // the TEARDOWN or closes, within the close limit; the sending side stays open, as a terminator
  // that sees it end while it still has media to send resets the connection too.
  co_await connection_.DropUntilAnswered();
  closeNow();
}

void CameraSession::closeNow() {
  connection_.Close();
  closeLimit_.cancel();
  state_ = State::kClosed;
  if (auto closed = std::exchange(closed_, nullptr)) closed();
}

void CameraSession::endByItself(SessionOutcome outcome) {
  if (stopped()) return;
  const bool refused = outcome.kind == Kind::kRefused;
  // The owner hears first and decides (a refusal may end the process); the session then stops.
  if (auto ended = std::exchange(ended_, nullptr)) ended(std::move(outcome));
  Stop(!refused);
}

bool CameraSession::onAnswerAmongFrames(std::string_view header) {
  const int status = responseStatus(header);
  if (status != 401) {
    if (status >= 200 && status < 300) keepAliveRefused_ = false;
    return true;
  }
  if (auto line = connection_.Challenged("OPTIONS", parseResponse(std::string(header)), keepAliveRefused_)) {
    endByItself({Kind::kRefused, std::move(*line)});
    return false;
  }
  // A refused keep-alive goes again at once with the new authorisation: waiting a whole
  // interval could let the camera's session time out.
  keepAliveRefused_ = true;
  keepAlive_.expires_at(Clock::now());
  return true;
}

asio::awaitable<void> CameraSession::keepAliveThread() {
  for (;;) {
    // Until the next one is due, or at once when it was made due now.
    co_await keepAlive_.async_wait(as_tuple(use_awaitable));
    if (stopped()) co_return;
    keepAlive_.expires_after(keepAliveEvery_);
    // A failed write leaves the CSeq where it was, and the reader sees the connection end.
    const asio::error_code ec = co_await connection_.Write(connection_.Build(keepAlive()), false);
    if (stopped()) {
      co_await teardownBehind(!ec);
      co_return;
    }
  }
}

asio::awaitable<void> CameraSession::stallWatch() {
  for (;;) {
    co_await stallTimer_.async_wait(as_tuple(use_awaitable));
    if (stopped()) co_return;
    const auto now = Clock::now();
    // Moved on meanwhile: the reader waits for the server, or has just stopped waiting.
    if (stallTimer_.expiry() > now) continue;
    if (now - lastMedia_ >= kStallLimit) {
      endByItself({Kind::kLost, fmt::format("camera stream stalled: no media for {}s", kStallLimit.count())});
      co_return;
    }
    stallTimer_.expires_at(lastMedia_ + kStallLimit);
  }
}

asio::awaitable<bool> CameraSession::handOver(FrameSink& sink, std::span<const FrameView> frames) {
  // A read that completed just before "close" stopped the session brings nothing more.
  if (stopped()) co_return false;
  if (!sink.HasRoom()) {
    // Time spent waiting for the server is not the camera's silence.
    stallTimer_.expires_at(Clock::time_point::max());
    const bool room = co_await sink.WaitForRoom();
    stallTimer_.expires_at(Clock::now() + kStallLimit);
    if (!room || stopped()) co_return false;
  }
  // Taken at once, with no wait between the checks above and the hand-over.
  sink.Take(frames);
  lastMedia_ = Clock::now();
  co_return true;
}

asio::awaitable<void> CameraSession::transportThread(FrameSink& sink) {
  co_await asio::this_coro::throw_if_cancelled(false);
  std::vector<FrameView> frames;
  if (connection_.EarlyDropped() > 0) {
    logger_->Print(
        fmt::format("dropped {} frames that came before the PLAY answer: beyond the first {} bytes, "
                    "or on a channel not set up",
                    connection_.EarlyDropped(), Connection::kMaxEarlyBytes));
  }
  {
    const FrameBatch early = connection_.TakeEarly();
    if (!early.empty()) {
      for (const Frame& f : early) frames.push_back(f.bytes());
      const bool going = co_await handOver(sink, frames);
      if (!going) co_return;
    }
  }

  FrameCutter cutter(connection_.Channels());
  ReadBuffer& buffer = connection_.Buffer();
  asio::error_code error;
  connection_.PrepareForMedia();
  for (;;) {
    frames.clear();
    for (;;) {
      const std::span<const std::uint8_t> unread = buffer.Unread();
      const auto cut = cutter.Next(unread);
      buffer.Consume(cut.consumed);
      if (cut.kind == FrameCutter::Cut::Kind::kNeedMore) break;
      if (cut.kind == FrameCutter::Cut::Kind::kSkipped) {
        logger_->Limited("get rid of", fmt::format("get rid of: {}\n", cut.skipped));
      } else if (cut.kind == FrameCutter::Cut::Kind::kResponse) {
        const bool going =
            onAnswerAmongFrames({reinterpret_cast<const char*>(unread.data()) + cut.offset, cut.length});
        if (!going) co_return;
      } else if (cut.kind == FrameCutter::Cut::Kind::kFrame) {
        frames.emplace_back(unread.data() + cut.offset, cut.length);
      }
    }
    // The frames point into the buffer: they are taken before it is compacted or read into.
    // Nearly always the taker has room, and they go without a coroutine of their own.
    if (!frames.empty() && !stopped() && sink.HasRoom()) {
      sink.Take(frames);
      lastMedia_ = Clock::now();
    } else if (!frames.empty()) {
      const bool going = co_await handOver(sink, frames);
      if (!going) co_return;
    }
    buffer.Compact();
    auto [ec, n] = co_await connection_.ReadMore(as_tuple(use_awaitable));
    if (ec) {
      error = ec;
      break;
    }
    buffer.Filled(n);
  }
  // A session stopped from outside is not this reader's to report.
  endByItself({Kind::kLost, "camera connection lost:" + error.message()});
}

}  // namespace vrqnd
