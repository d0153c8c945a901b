#include "camera/camera.hpp"

#include <fmt/format.h>

#include <asio/experimental/as_tuple.hpp>
#include <utility>

#include "camera/digest.hpp"
#include "camera/rtsp.hpp"
#include "camera/session.hpp"

namespace vrqnd {

Camera::Camera(const asio::any_io_executor& executor)
    : executor_(executor), closed_(executor), retry_(executor), jitter_(std::random_device{}()) {}

Camera::~Camera() = default;

void Camera::Init(std::string host_, std::int64_t port_, std::int64_t alive_, std::string username_,
                  std::string password_, Logger* logger_) {
  settings = cameraSettings(std::move(host_), port_, alive_, std::move(username_), std::move(password_));
  logger = logger_;
}

void Camera::Init(CameraSettings settings_, Logger* logger_) {
  settings = std::move(settings_);
  logger = logger_;
}

CameraSettings cameraSettings(std::string host, std::int64_t port, std::int64_t alive, std::string username,
                              std::string password) {
  CameraSettings s{.host = std::move(host),
                   .port = port,
                   .alive = alive,
                   .username = std::move(username),
                   .password = std::move(password)};
  s.biosUri = fmt::format("rtsp://{}:{}", uriHost(s.host), s.port);
  s.fullUri = s.biosUri + std::string(kDefaultStreamPath);
  return s;
}

std::string Camera::hash(std::string_view raw) const { return md5Hex(raw); }

std::string Camera::calcAuth(std::string_view realm_, std::string_view nonce_,
                             std::string_view method) const {
  // The URI is always the base URI, whatever request carries the response.
  return digestResponse(settings.username, realm_, settings.password, method, settings.biosUri, nonce_);
}

asio::awaitable<void> Camera::Run(FrameSink& stream) {
  wanted_ = true;
  stream_ = &stream;
  // "image" comes again while frames flow; a resume attempt under way is as good as a new session.
  if (current_) co_return;
  ++generation_;
  retry_.cancel();
  auto session = std::make_shared<CameraSession>(*this, executor_);
  current_ = session;
  auto failure = co_await session->prepare();
  // Stopped while the handshake ran (the process is stopping): not a camera failure.
  if (current_ != session) co_return;
  if (failure) logger->Fatal(*failure);
  play(std::move(session));
}

void Camera::Stop() {
  wanted_ = false;
  ++generation_;
  retry_.cancel();
  if (auto session = std::exchange(current_, nullptr)) session->stop();
  dropCurrent();
}

void Camera::dropCurrent() {
  current_.reset();
  playing_ = nullptr;
  closed_.cancel();
}

asio::awaitable<void> Camera::Closed() {
  while (current_) {
    closed_.expires_at(asio::steady_timer::time_point::max());
    co_await closed_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    // The waiter gave up (a time limit won): not a reason to wait again.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return;
  }
}

void Camera::play(std::shared_ptr<CameraSession> session) {
  const CameraSession* key = session.get();
  playing_ = key;
  session->start(*stream_, [this, key] { ended(key); });
}

void Camera::ended(const CameraSession* session) {
  if (current_.get() != session) return;
  dropCurrent();
  if (!wanted_) return;
  // The camera object lives as long as the process; `generation_` ends this task early.
  asio::co_spawn(executor_, resume(generation_), asio::detached);
}

asio::awaitable<void> Camera::resume(std::uint64_t generation) {
  std::uniform_real_distribution<double> spread(-1.0, 1.0);
  auto delay = resumeDelay(0, spread(jitter_));
  for (unsigned attempt = 1;; ++attempt) {
    retry_.expires_after(delay);
    co_await retry_.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (generation != generation_) co_return;
    auto session = std::make_shared<CameraSession>(*this, executor_);
    current_ = session;
    auto failure = co_await session->prepare();
    // Stopped, or taken over by an "image" handshake, while this attempt ran.
    if (generation != generation_) co_return;
    if (!failure) {
      ++resumed_;
      logger->Print(
          fmt::format("camera session resumed after {} attempt{}", attempt, attempt == 1 ? "" : "s"));
      play(std::move(session));
      co_return;
    }
    dropCurrent();
    session->stop();
    delay = resumeDelay(attempt, spread(jitter_));
    if (failures_.Allow(*failure, LogThrottle::Clock::now())) {
      logger->Print(fmt::format("camera session not resumed: {}; next attempt in {:.1f}s", *failure,
                                static_cast<double>(delay.count()) / 1000.0));
    }
  }
}

}  // namespace vrqnd
