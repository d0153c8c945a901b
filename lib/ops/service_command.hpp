#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace vrqnd {

// What the bridge is asked to do with the Windows service manager. Pure, so both systems test
// the command line and the names; only Windows acts on them (ops/windows_service.*).
struct ServiceCommand {
  enum class Kind {
    kInstall,  // --install-service NAME DIR
    kRemove,   // --remove-service NAME
    kRun,      // --service NAME DIR: what the service manager starts
  };
  Kind kind;
  std::string name;
  std::string dir;  // empty for kRemove
};

// The service usage lines, for `--help` and for a service command with the wrong arguments.
extern const std::string_view kServiceUsage;

// Nothing when the first argument is none of the three service flags; else the command, or the
// usage when the arguments after the flag are not the ones it takes.
std::optional<std::variant<ServiceCommand, std::string>> parseServiceCommand(
    std::span<const char* const> arguments);

// Why NAME cannot name a service (empty, too long, a character the service manager forbids or
// would expand, or one that cannot pass through a command line unchanged), or nothing.
std::optional<std::string> serviceNameFault(std::string_view name);

// "vr-qnd-NAME" and "vr-qnd camera bridge (NAME)".
std::string serviceName(std::string_view name);
std::string serviceDisplayName(std::string_view name);

// One argument as Windows' C runtime splits a command line back into arguments: bare when it
// has no blank or quote, else quoted, with backslashes doubled where they precede a quote.
std::string quoteArgument(std::string_view argument);

// The service's command line: "<program>" --service NAME DIR.
std::string serviceCommandLine(std::string_view program, std::string_view name, std::string_view dir);

// What the service manager is told when the bridge ends with `status`: no error for 0, else a
// service-specific error carrying the status, which counts as a failure for recovery.
struct ServiceEnd {
  std::uint32_t win32ExitCode;
  std::uint32_t serviceExitCode;
};
constexpr std::uint32_t kServiceSpecificError = 1066;  // ERROR_SERVICE_SPECIFIC_ERROR
ServiceEnd serviceEnd(int status);

}  // namespace vrqnd
