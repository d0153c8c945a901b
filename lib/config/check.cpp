#include "config/check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "camera/camera_tls.hpp"
#include "camera/settings.hpp"
#include "camera/url.hpp"
#include "log.hpp"
#include "net/fingerprint.hpp"
#include "ops/service_command.hpp"
#include "version.hpp"

namespace vrqnd {

namespace {

std::string quoted(std::string_view text) { return fmt::format("\"{}\"", escapeForLog(text)); }

// A value as --check and --help show it: secrets masked.
std::string shown(const ConfigKey& key, const Config& c) {
  return std::visit(
      [&](const auto& f) -> std::string {
        const auto& value = c.*(f.field);
        using Value = std::remove_cvref_t<decltype(value)>;
        if constexpr (std::is_same_v<Value, bool>) {
          return value ? "true" : "false";
        } else if constexpr (std::is_same_v<Value, std::int64_t>) {
          return std::to_string(value);
        } else {
          switch (key.secret) {
            case Secret::kWhole:
              return value.empty() ? "\"\"" : "\"***\"";
            case Secret::kUrlPassword:
              return quoted(maskUrlPassword(value));
            case Secret::kNo:
              break;
          }
          return quoted(value);
        }
      },
      key.field);
}

std::string_view typeName(const ConfigKey& key) {
  struct Names {
    std::string_view operator()(const IntegerField&) const { return "integer"; }
    std::string_view operator()(const TextField&) const { return "text"; }
    std::string_view operator()(const SwitchField&) const { return "switch"; }
  };
  return std::visit(Names{}, key.field);
}

void settingsLines(std::string& out, const Config& c) {
  for (const ConfigKey& key : configSchema()) out += fmt::format("  {:<23}{}\n", key.name, shown(key, c));
}

bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

// How the camera's certificate will be checked.
std::string cameraTlsLine(const CameraSettings& s) {
  if (s.pin) {
    return fmt::format(
        "Camera TLS: its certificate must have the SHA-256 fingerprint {} (chain and name not checked)\n",
        net::formatFingerprint(*s.pin));
  }
  const std::string trust = s.tlsCa.empty()
                                ? std::string("the system's trust store")
                                : fmt::format("{} {}", keyName(&Config::CameraTLSCA), quoted(s.tlsCa));
  return fmt::format("Camera TLS: its certificate must be vouched for by {} and be for {}\n", trust,
                     quoted(s.host));
}

// Camera TLS keys that will not be used, and a CA file that cannot be.
void cameraTlsProblems(const CameraSettings& s, const Config& c, std::vector<std::string>& errors,
                       std::vector<std::string>& warnings) {
  const std::string_view pinKey = keyName(&Config::CameraTLSFingerprint);
  const std::string_view caKey = keyName(&Config::CameraTLSCA);
  if (!s.tls) {
    for (const auto& [key, value] :
         {std::pair<std::string_view, const std::string&>{pinKey, c.CameraTLSFingerprint},
          {caKey, c.CameraTLSCA}}) {
      if (!value.empty())
        warnings.push_back(fmt::format("{} is set, but the camera is not rtsps://: it is not used", key));
    }
    return;
  }
  if (s.pin && !c.CameraTLSCA.empty()) {
    warnings.push_back(fmt::format("{} is not used: {} pins the camera's certificate", caKey, pinKey));
  }
  if (!s.tlsCa.empty()) {
    auto made = makeCameraTls(s, cameraTlsKeys());
    if (const auto* fatal = std::get_if<std::string>(&made)) errors.push_back(*fatal);
  }
}

// The keys a file left out that it was expected to name, except those the URL stands in for.
void leftOutKeys(const ConfigKeys& keys, const std::optional<CameraUrl>& url,
                 std::vector<std::string>& warnings) {
  const auto standsIn = [&](std::string_view name) {
    return url && (name == keyName(&Config::CameraHost) || name == keyName(&Config::CameraPort) ||
                   (url->user && name == keyName(&Config::CameraUser)) ||
                   (url->password && name == keyName(&Config::CameraPassword)));
  };
  for (const ConfigKey& key : configSchema()) {
    if (key.leftOut.empty() || standsIn(key.name)) continue;
    if (std::find(keys.given.begin(), keys.given.end(), key.name) != keys.given.end()) continue;
    warnings.push_back(fmt::format("{} is not in the file, so it is {}", key.name, key.leftOut));
  }
}

}  // namespace

CheckReport checkConfig(const ConfigFile& file) {
  std::vector<std::string> errors, warnings;
  const LoadedConfig loaded = loadConfig(file);
  const Config& conf = loaded.conf;
  if (!loaded.failure.empty()) {
    errors.push_back(loaded.failure + " (the bridge would run on the built-in defaults below)");
  }

  std::optional<CameraUrl> url;
  if (!conf.CameraURL.empty()) {
    if (auto parsed = parseCameraUrl(conf.CameraURL); std::holds_alternative<CameraUrl>(parsed)) {
      url = std::get<CameraUrl>(std::move(parsed));
    }
  }
  if (loaded.failure.empty()) {
    for (const auto& line : unknownKeyLines(loaded.keys)) warnings.push_back(line.substr(line.find(' ') + 1));
    leftOutKeys(loaded.keys, url, warnings);
  }

  auto camera = cameraSettingsFor(conf);
  if (const auto* fatal = std::get_if<std::string>(&camera)) errors.push_back(*fatal);
  for (auto& refused : refusedValues(conf)) errors.push_back(std::move(refused));
  if (conf.ServerHost.empty()) {
    errors.push_back(
        fmt::format("{} is empty: the bridge cannot connect to the server", keyName(&Config::ServerHost)));
  }
  if (!validPort(conf.ServerPort)) {
    errors.push_back(fmt::format("{} {} is outside 1-65535: the bridge cannot connect to the server",
                                 keyName(&Config::ServerPort), conf.ServerPort));
  }
  if (const auto* settings = std::get_if<CameraSettings>(&camera)) {
    cameraTlsProblems(*settings, conf, errors, warnings);
    if (settings->host.empty()) warnings.push_back("the camera's host is empty: no camera session can start");
    if (!validPort(settings->port)) {
      warnings.push_back(fmt::format("the camera's port {} is outside 1-65535: no camera session can start",
                                     settings->port));
    }
  }

  CheckReport report;
  report.text = "Settings in force:\n";
  settingsLines(report.text, conf);
  if (const auto* settings = std::get_if<CameraSettings>(&camera)) {
    report.text +=
        fmt::format("Camera: {} at {} port {}, user {}, password {}\n",
                    quoted(maskUrlPassword(settings->fullUri)), quoted(settings->host), settings->port,
                    quoted(settings->username), settings->password.empty() ? "empty" : "set");
    if (settings->tls) report.text += cameraTlsLine(*settings);
  }
  for (const auto& e : errors) report.text += "error: " + e + "\n";
  for (const auto& w : warnings) report.text += "warning: " + w + "\n";
  report.ok = errors.empty();
  report.text += report.ok ? "config.json: the bridge would start with this file\n"
                           : "config.json: the bridge would not start with this file\n";
  return report;
}

std::optional<int> runCommandLine(std::span<const char* const> arguments, std::FILE* out, std::FILE* err) {
  constexpr std::string_view kBridgeUsage =
      "usage: vr-qnd [--check | --version"
#ifdef _WIN32
      " | --install-service NAME DIR | --remove-service NAME"
#endif
      "]\n"
      "  (no argument)  run the bridge with ./config.json\n"
      "  --check        read ./config.json as the bridge would, show the settings and every problem;\n"
      "                 exit 0 if the bridge would start with it, 1 if not; connects nowhere\n"
      "  --version      print the version\n";
#ifdef _WIN32
  const std::string kUsage = std::string(kBridgeUsage) + std::string(kServiceUsage);
#else
  const std::string_view kUsage = kBridgeUsage;
#endif
  if (arguments.empty()) return std::nullopt;
  const std::string_view flag = arguments.front();
  if (arguments.size() == 1 && flag == "--check") {
    const CheckReport report = checkConfig(readConfigFile("./config.json"));
    std::fputs(report.text.c_str(), out);
    std::fflush(out);
    return report.ok ? 0 : 1;
  }
  if (arguments.size() == 1 && flag == "--version") {
    std::fprintf(out, "vr-qnd %.*s\n", static_cast<int>(kVersion.size()), kVersion.data());
    std::fflush(out);
    return 0;
  }
  if (arguments.size() == 1 && (flag == "--help" || flag == "-h")) {
    std::string help(kUsage);
    help += "The keys of config.json (type, built-in default, what it sets):\n";
    for (const ConfigKey& key : configSchema()) {
      help += fmt::format("  {:<23}{:<8} {:<19}{}\n", key.name, typeName(key), shown(key, defaultConfig()),
                          key.help);
    }
    std::fwrite(help.data(), 1, help.size(), out);
    std::fflush(out);
    return 0;
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), err);
  return 2;
}

}  // namespace vrqnd
