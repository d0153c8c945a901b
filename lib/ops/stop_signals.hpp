#pragma once

#include <asio.hpp>
#include <functional>
#include <memory>
#include <string_view>

namespace vrqnd {

// The name a Windows console control event is logged by, or empty for one that does not ask
// the bridge to stop (a user logging off must not stop a bridge run as a service). Pure, so
// both systems test it.
std::string_view consoleEventName(unsigned long type);

// Requests from outside to stop, handed to `handler` on the event loop by name, one call per
// request: SIGTERM and SIGINT; on Windows Ctrl+C, Ctrl+Break, the console closing and the
// system shutting down, or, run as a service, the service manager's stop and shutdown. Without
// it SIGTERM would end the process at once (and be ignored by a container's first process).
class StopSignals {
 public:
  using Handler = std::function<void(std::string_view why)>;

  StopSignals(asio::io_context& io, Handler handler);
  ~StopSignals();
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vrqnd
