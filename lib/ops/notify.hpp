#pragma once

#include <asio.hpp>

#include <chrono>
#include <optional>
#include <string_view>

namespace vrqnd {

// What systemd asked for through its notify protocol.
struct NotifySettings {
  bool enabled = false;                               // NOTIFY_SOCKET names a socket
  std::optional<std::chrono::microseconds> watchdog;  // how often to send WATCHDOG=1
};

// Pure: the settings from the protocol's variables (null when unset). The watchdog period is
// half of WATCHDOG_USEC, so one late tick still lands inside systemd's deadline; it is off when
// nothing would receive it, when the value is not a positive decimal, or when WATCHDOG_PID
// names another process.
NotifySettings notifySettings(const char* notifySocket, const char* watchdogUsec, const char* watchdogPid,
                              long ownPid);

// Tells a supervising systemd that the bridge is up and its event loop alive. A no-op when
// systemd did not ask and in builds without libsystemd. On Windows, run as a service, it tells
// the service manager that the bridge runs (Ready) and stops (Stopping).
class Notifier {
 public:
  // Reads the environment once, here.
  Notifier();

  const NotifySettings& Settings() const { return settings_; }

  void Ready();
  // Sent first when the bridge begins an orderly stop.
  void Stopping();
  // One line for `systemctl status`.
  void Status(std::string_view text);

  // Sends WATCHDOG=1 every period from the event loop, so a wedged loop stops the pings.
  // Ends at once when the watchdog is off.
  asio::awaitable<void> Watchdog();

 private:
  void send(const char* state);

  NotifySettings settings_;
};

}  // namespace vrqnd
