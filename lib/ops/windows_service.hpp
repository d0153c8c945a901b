#pragma once

// Windows only: the bridge registered with, and run by, the service manager.

#include <chrono>
#include <cstdio>
#include <functional>
#include <string_view>

#include "log.hpp"
#include "ops/service_command.hpp"

namespace vrqnd {

// The bridge itself, writing to the log target it is given; returns its exit status.
using BridgeMain = std::function<int(LogTarget log)>;

// Carries out a service command and returns the process's exit status. `--service` hands the
// bridge to the service manager's dispatcher and returns when the service has stopped;
// `startHint` is how long the service may take to start (its server connect included).
int runServiceCommand(const ServiceCommand& command, const BridgeMain& bridge,
                      std::chrono::milliseconds startHint, std::FILE* out, std::FILE* err);

// The log lines of a running service go to this file in its folder, this large at most.
constexpr std::string_view kServiceLogFile = "vr-qnd.log";
constexpr std::uint64_t kServiceLogLimit = 10 * 1024 * 1024;

// For the bridge's supervisor hooks (Notifier, StopSignals): what the service manager is told
// and how it asks the bridge to stop. No-ops, and false, in a process that is no service.
bool runningAsService();
void reportServiceRunning();
void reportServiceStopping();
// `onStop` runs on the dispatcher's thread with the reason ("the service stop", "the system
// shutting down"), once per request the service manager sends; null to stop listening.
void watchServiceStops(std::function<void(std::string_view why)> onStop);

}  // namespace vrqnd
