#include "ops/notify.hpp"

#include <asio/experimental/as_tuple.hpp>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef VRQND_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#include <unistd.h>
#endif
#ifdef _WIN32
#include "ops/windows_service.hpp"
#endif

namespace vrqnd {

namespace {

// A positive decimal with nothing around it.
std::optional<std::uint64_t> positiveNumber(const char* text) {
  if (text == nullptr) return std::nullopt;
  const char* end = text + std::strlen(text);
  std::uint64_t value = 0;
  auto [at, ec] = std::from_chars(text, end, value);
  if (ec != std::errc{} || at != end || at == text || value == 0) return std::nullopt;
  return value;
}

// Never a zero period, which would spin the event loop; never one the clock cannot add.
// Pinging more often than asked is always safe.
constexpr std::chrono::microseconds kShortestPeriod{1000};
constexpr std::chrono::microseconds kLongestPeriod = std::chrono::hours(24);

}  // namespace

NotifySettings notifySettings(const char* notifySocket, const char* watchdogUsec, const char* watchdogPid,
                              long ownPid) {
  NotifySettings settings;
  settings.enabled = notifySocket != nullptr && notifySocket[0] != '\0';
  if (!settings.enabled) return settings;
  if (watchdogPid != nullptr) {
    auto pid = positiveNumber(watchdogPid);
    if (!pid || ownPid <= 0 || *pid != static_cast<std::uint64_t>(ownPid)) return settings;
  }
  auto usec = positiveNumber(watchdogUsec);
  if (!usec) return settings;
  const std::uint64_t half = std::min<std::uint64_t>(*usec / 2, kLongestPeriod.count());
  settings.watchdog = std::max(std::chrono::microseconds(half), kShortestPeriod);
  return settings;
}

// The bridge otherwise reads no environment variables; these three are systemd's notify
// protocol, the only way a supervisor hands them over.
Notifier::Notifier() {
#ifdef VRQND_HAVE_SYSTEMD
  settings_ = notifySettings(std::getenv("NOTIFY_SOCKET"), std::getenv("WATCHDOG_USEC"),
                             std::getenv("WATCHDOG_PID"), static_cast<long>(getpid()));
#endif
}

void Notifier::Ready() {
#ifdef _WIN32
  reportServiceRunning();
#endif
  send("READY=1");
}

void Notifier::Stopping() {
#ifdef _WIN32
  reportServiceStopping();
#endif
  send("STOPPING=1");
}

void Notifier::Status(std::string_view text) {
  if (!settings_.enabled) return;
  send(("STATUS=" + std::string(text)).c_str());
}

asio::awaitable<void> Notifier::Watchdog() {
  if (!settings_.watchdog) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(*settings_.watchdog);
    auto [ec] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    send("WATCHDOG=1");
  }
}

void Notifier::send([[maybe_unused]] const char* state) {
  if (!settings_.enabled) return;
#ifdef VRQND_HAVE_SYSTEMD
  // A lost notification is not worth a log line: systemd's own timeouts tell the story.
  sd_notify(0, state);
#endif
}

}  // namespace vrqnd
