#include "ops/service_command.hpp"

#include <fmt/format.h>

#include "log.hpp"

namespace vrqnd {

namespace {

constexpr std::string_view kPrefix = "vr-qnd-";
// The service manager takes names of up to 256 characters.
constexpr std::size_t kLongestName = 256 - kPrefix.size();

}  // namespace

const std::string_view kServiceUsage =
    "  --install-service NAME DIR\n"
    "                 register the Windows service vr-qnd-NAME, started at boot, run in DIR\n"
    "                 (the folder with its config.json) and restarted 5 s after a failure\n"
    "  --remove-service NAME\n"
    "                 stop the service vr-qnd-NAME if it runs, in order, and delete it\n"
    "  --service NAME DIR\n"
    "                 run as the service vr-qnd-NAME (the service manager starts this)\n";

std::optional<std::variant<ServiceCommand, std::string>> parseServiceCommand(
    std::span<const char* const> arguments) {
  if (arguments.empty()) return std::nullopt;
  const std::string_view flag = arguments.front();
  using Kind = ServiceCommand::Kind;
  Kind kind;
  std::size_t takes;
  if (flag == "--install-service") {
    kind = Kind::kInstall;
    takes = 2;
  } else if (flag == "--remove-service") {
    kind = Kind::kRemove;
    takes = 1;
  } else if (flag == "--service") {
    kind = Kind::kRun;
    takes = 2;
  } else {
    return std::nullopt;
  }
  if (arguments.size() != takes + 1) {
    return fmt::format("{} takes {}\nusage:\n{}", flag, takes == 2 ? "NAME and DIR" : "NAME alone",
                       kServiceUsage);
  }
  return ServiceCommand{.kind = kind, .name = arguments[1], .dir = takes == 2 ? arguments[2] : ""};
}

std::optional<std::string> serviceNameFault(std::string_view name) {
  if (name.empty()) return "the name is empty";
  if (name.size() > kLongestName) return fmt::format("the name is longer than {} characters", kLongestName);
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    // Slashes the service manager refuses; % it would expand in the command line; a quote
    // would have to be escaped in every `net` and `sc` command; other bytes may not survive the
    // command line's code page.
    if (c < 0x20 || c >= 0x7f || ch == '/' || ch == '\\' || ch == '%' || ch == '"') {
      return fmt::format("the name holds \"{}\": use letters, digits and - _ . or a blank",
                         escapeForLog(std::string_view(&ch, 1)));
    }
  }
  return std::nullopt;
}

std::string serviceName(std::string_view name) { return fmt::format("{}{}", kPrefix, name); }

std::string serviceDisplayName(std::string_view name) {
  return fmt::format("vr-qnd camera bridge ({})", name);
}

std::string quoteArgument(std::string_view argument) {
  if (!argument.empty() && argument.find_first_of(" \t\n\v\"") == std::string_view::npos) {
    return std::string(argument);
  }
  std::string out = "\"";
  std::size_t backslashes = 0;
  for (const char ch : argument) {
    if (ch == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count only before a quote: there each one is doubled, and the quote escaped.
    out.append(ch == '"' ? 2 * backslashes + 1 : backslashes, '\\');
    backslashes = 0;
    out.push_back(ch);
  }
  // ... and before the closing quote.
  out.append(2 * backslashes, '\\');
  out.push_back('"');
  return out;
}

std::string serviceCommandLine(std::string_view program, std::string_view name, std::string_view dir) {
  // The program's path is read up to the next quote, with no escapes: always quoted.
  return fmt::format("\"{}\" --service {} {}", program, quoteArgument(name), quoteArgument(dir));
}

ServiceEnd serviceEnd(int status) {
  if (status == 0) return {.win32ExitCode = 0, .serviceExitCode = 0};
  return {.win32ExitCode = kServiceSpecificError, .serviceExitCode = static_cast<std::uint32_t>(status)};
}

}  // namespace vrqnd
