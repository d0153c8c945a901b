#include "ops/stop_signals.hpp"

#include <csignal>
#include <string>
#include <utility>

#ifdef _WIN32
#include <windows.h>

#include "ops/windows_service.hpp"
#endif

namespace vrqnd {

std::string_view consoleEventName(unsigned long type) {
  // The values of CTRL_C_EVENT, CTRL_BREAK_EVENT, CTRL_CLOSE_EVENT and CTRL_SHUTDOWN_EVENT.
  switch (type) {
    case 0:
      return "Ctrl+C";
    case 1:
      return "Ctrl+Break";
    case 2:
      return "the console closing";
    case 6:
      return "the system shutting down";
    default:
      return {};
  }
}

#ifndef _WIN32

struct StopSignals::Impl {
  Impl(asio::io_context& io, Handler h) : signals(io, SIGTERM, SIGINT), handler(std::move(h)) { wait(); }

  void wait() {
    signals.async_wait([this](const asio::error_code& ec, int number) {
      if (ec) return;
      handler(number == SIGTERM ? "SIGTERM" : "SIGINT");
      wait();
    });
  }

  asio::signal_set signals;
  Handler handler;
};

#else

namespace {

// The console's handler runs on a thread of the system's; it only posts into the event loop.
asio::io_context* gIo = nullptr;
StopSignals::Handler* gHandler = nullptr;

BOOL WINAPI onConsoleEvent(DWORD type) {
  const std::string_view why = consoleEventName(type);
  if (type == CTRL_LOGOFF_EVENT) return TRUE;
  if (why.empty() || gIo == nullptr) return FALSE;
  asio::post(*gIo, [why] { (*gHandler)(why); });
  if (type == CTRL_CLOSE_EVENT || type == CTRL_SHUTDOWN_EVENT) {
    // The system ends the process as soon as this returns (and after 5 s in any case): wait
    // here while the event loop stops in order; its exit ends this thread too.
    Sleep(10000);
  }
  return TRUE;
}

// A service hears of a shutdown from the service manager: the console's word on it would be a
// second request to stop.
BOOL WINAPI ignoreConsoleEvent(DWORD) { return TRUE; }

}  // namespace

// A console program stops on the console's events; a service on the service manager's stop
// and shutdown, handed over from the dispatcher's thread the same way.
struct StopSignals::Impl {
  Impl(asio::io_context& io, Handler h) : handler(std::move(h)), service(runningAsService()) {
    if (service) {
      SetConsoleCtrlHandler(ignoreConsoleEvent, TRUE);
      watchServiceStops([&io, this](std::string_view why) {
        asio::post(io, [this, why = std::string(why)] { handler(why); });
      });
      return;
    }
    gIo = &io;
    gHandler = &handler;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  }
  ~Impl() {
    if (service) {
      watchServiceStops(nullptr);
      SetConsoleCtrlHandler(ignoreConsoleEvent, FALSE);
      return;
    }
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    gIo = nullptr;
    gHandler = nullptr;
  }

  Handler handler;
  const bool service;
};

#endif

StopSignals::StopSignals(asio::io_context& io, Handler handler)
    : impl_(std::make_unique<Impl>(io, std::move(handler))) {}

StopSignals::~StopSignals() = default;

}  // namespace vrqnd
