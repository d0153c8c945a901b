#include "camera/camera.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <utility>

#include "camera/camera_tls.hpp"
#include "camera/session.hpp"

namespace vrqnd {

Camera::Camera(const asio::any_io_executor& executor)
    : executor_(executor),
      allClosed_(executor),
      lastClosed_(executor),
      retry_(executor),
      jitter_(std::random_device{}()) {}

Camera::~Camera() = default;

void Camera::Init(CameraSettings settings, Logger* logger, Failed failed) {
  settings_ = std::move(settings);
  logger_ = logger;
  failed_ = std::move(failed);
}

void Camera::UseTls(std::shared_ptr<const CameraTls> tls) { tls_ = std::move(tls); }

void Camera::Run(FrameSink& stream) {
  wanted_ = true;
  stream_ = &stream;
  // "image" comes again while frames flow; a handshake under way is as good as a new session.
  if (current_) return;
  ++generation_;
  retry_.cancel();
  backoff_.Restart();
  auto session = newSession();
  current_ = session;
  // The camera object lives as long as the process; Stop ends this task early.
  asio::co_spawn(executor_, handshake(std::move(session)), asio::detached);
}

asio::awaitable<void> Camera::handshake(std::shared_ptr<CameraSession> session) {
  // Begins once the commands that came with the "image" are taken: a "close" right behind it
  // ends the session before it connects.
  co_await asio::post(executor_, asio::use_awaitable);
  // One camera connection at a time: a session just stopped closes once the camera has its
  // TEARDOWN, within the session's close limit.
  while (current_ == session && open_ > 1) {
    lastClosed_.expires_at(asio::steady_timer::time_point::max());
    co_await lastClosed_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  }
  if (current_ != session) co_return;
  const SessionOutcome outcome = co_await session->Prepare();
  // Stopped while the handshake ran: not a camera failure.
  if (current_ != session) co_return;
  if (!outcome.Playing()) {
    current_.reset();
    session->Stop(outcome.kind != SessionOutcome::Kind::kRefused);
    fail(LogLine(outcome.line));
    co_return;
  }
  play(std::move(session));
}

void Camera::fail(LogLine line) {
  if (failed_) {
    failed_(std::move(line));
  } else {
    logger_->Print(line);
  }
}

void Camera::Stop() {
  wanted_ = false;
  ++generation_;
  retry_.cancel();
  if (auto session = std::exchange(current_, nullptr)) session->Stop();
}

std::shared_ptr<CameraSession> Camera::newSession() {
  ++open_;
  // The camera object lives as long as the process, longer than any of its sessions.
  return std::make_shared<CameraSession>(
      settings_, logger_, executor_,
      [this] {
        lastClosed_.cancel();
        if (--open_ == 0) allClosed_.cancel();
      },
      tls_);
}

asio::awaitable<void> Camera::Closed() {
  while (open_ > 0) {
    allClosed_.expires_at(asio::steady_timer::time_point::max());
    co_await allClosed_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // The waiter gave up (a time limit won): not a reason to wait again.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

bool Camera::Playing() const { return current_ != nullptr && current_->Playing(); }

void Camera::play(std::shared_ptr<CameraSession> session) {
  const CameraSession* key = session.get();
  playingSince_ = std::chrono::steady_clock::now();
  session->Start(*stream_, [this, key](const SessionOutcome& outcome) { ended(key, outcome); });
}

void Camera::ended(const CameraSession* session, const SessionOutcome& outcome) {
  if (current_.get() != session) return;
  // A camera that refuses our credentials will not take them on the next attempt either.
  if (outcome.kind == SessionOutcome::Kind::kRefused) {
    current_.reset();
    wanted_ = false;
    fail(LogLine(outcome.line));
    return;
  }
  logger_->Limited("camera session ended", outcome.line);
  const auto delay = backoff_.Lost(playingSince_, current_->LastMedia(), jitter());
  current_.reset();
  if (!wanted_) return;
  // The camera object lives as long as the process; `generation_` ends this task early.
  asio::co_spawn(executor_, resume(generation_, delay), asio::detached);
}

double Camera::jitter() { return std::uniform_real_distribution<double>(-1.0, 1.0)(jitter_); }

asio::awaitable<void> Camera::resume(std::uint64_t generation, std::chrono::milliseconds delay) {
  for (unsigned attempt = 1;; ++attempt) {
    retry_.expires_after(delay);
    co_await retry_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (generation != generation_) co_return;
    auto session = newSession();
    current_ = session;
    const SessionOutcome outcome = co_await session->Prepare();
    // Stopped, or taken over by an "image" handshake, while this attempt ran.
    if (generation != generation_) co_return;
    if (outcome.Playing()) {
      ++resumed_;
      backoff_.Resumed();
      logger_->Limited("camera session resumed", fmt::format("camera session resumed after {} attempt{}",
                                                             attempt, attempt == 1 ? "" : "s"));
      play(std::move(session));
      co_return;
    }
    current_.reset();
    session->Stop();
    delay = backoff_.Failed(jitter());
    if (failures_.Allow(outcome.line, LogThrottle::Clock::now())) {
      logger_->Limited("camera session not resumed",
                       fmt::format("camera session not resumed: {}; next attempt in {:.1f}s", outcome.line,
                                   static_cast<double>(delay.count()) / 1000.0));
    }
  }
}

}  // namespace vrqnd
