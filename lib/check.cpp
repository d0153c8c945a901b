#include "check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "camera/camera_tls.hpp"
#include "camera/url.hpp"
#include "log.hpp"
#include "net/fingerprint.hpp"
#include "ops/service_command.hpp"
#include "text.hpp"
#include "version.hpp"

namespace vrqnd {

namespace {

// Edits (insert, delete, change, swap two neighbours) from one key to the other, letter case aside.
std::size_t editDistance(std::string_view a, std::string_view b) {
  // d[i][j] holds the fewest edits that turn the first i letters of a into the first j letters of
  // b. Row and column 0 are pure inserts or deletes, hence the extra row and column.
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = lowerAscii(a[i - 1]) == lowerAscii(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      // Two crossed neighbours cost one edit instead of two changes: for "hsot" and "host", at i =
      // 3 and j = 3 the pairs cross, so the cell becomes d[1][1] + 1 = 1.
      if (i > 1 && j > 1 && lowerAscii(a[i - 1]) == lowerAscii(b[j - 2]) &&
          lowerAscii(a[i - 2]) == lowerAscii(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

std::string quoted(std::string_view text) { return fmt::format("\"{}\"", escapeForLog(text)); }

// The password is masked before quoting, because this line is shown to people.
std::string urlFatal(std::string_view url, std::string_view why) {
  return fmt::format("camera_url {}: {}", quoted(maskUrlPassword(url)), why);
}

// The nine keys every file is expected to name: left out, each becomes zero or empty.
struct BaseKey {
  // Must be spelled exactly as in the decoder's table, since checkConfig compares it with the
  // names the decoder reports.
  std::string_view key;
  std::string_view becomes;
};
constexpr BaseKey kBaseKeys[] = {
    {"server_keep_alive", "0 (no keep-alive to the server)"},
    {"camera_keep_alive", "0 (no keep-alive to the camera)"},
    {"camera_id", "empty"},
    {"server_host", "empty"},
    {"server_port", "0"},
    {"camera_host", "empty"},
    {"camera_port", "0"},
    {"camera_user", "empty"},
    {"camera_password", "empty"},
};

void settingsLines(std::string& out, const Config& c) {
  auto line = [&](std::string_view key, const std::string& value) {
    // The longest key, camera_tls_fingerprint, has 22 letters, so a width of 23 leaves at least
    // one space before the value.
    out += fmt::format("  {:<23}{}\n", key, value);
  };
  auto text = [&](std::string_view key, const std::string& value) { line(key, quoted(value)); };
  auto number = [&](std::string_view key, std::int64_t value) { line(key, std::to_string(value)); };
  number("server_keep_alive", c.SKA);
  number("camera_keep_alive", c.CKA);
  text("camera_id", c.CameraID);
  text("server_host", c.ServerHost);
  number("server_port", c.ServerPort);
  text("camera_host", c.CameraHost);
  number("camera_port", c.CameraPort);
  text("camera_user", c.CameraUser);
  // Shows only whether a password is set; an empty one stays visible as "".
  line("camera_password", c.CameraPassword.empty() ? "\"\"" : "\"***\"");
  text("camera_url", maskUrlPassword(c.CameraURL));
  line("server_tls", c.ServerTLS ? "true" : "false");
  text("server_tls_ca", c.ServerTLSCA);
  text("server_tls_name", c.ServerTLSName);
  text("server_tls_cert", c.ServerTLSCert);
  text("server_tls_key", c.ServerTLSKey);
  text("camera_tls_fingerprint", c.CameraTLSFingerprint);
  text("camera_tls_ca", c.CameraTLSCA);
  text("metrics_host", c.MetricsHost);
  number("metrics_port", c.MetricsPort);
}

// Takes the full 64-bit value because the decoder accepts any int64; narrowing first would let
// 65537 pass as 1.
bool validPort(std::int64_t port) { return port >= 1 && port <= 65535; }

// How the camera's certificate will be checked.
std::string cameraTlsLine(const CameraSettings& s) {
  // The pin is tested first because it replaces the check of chain and name.
  if (s.pin) {
    return fmt::format(
        "Camera TLS: its certificate must have the SHA-256 fingerprint {} (chain and name not checked)\n",
        net::formatFingerprint(*s.pin));
  }
  const std::string trust = s.tlsCa.empty() ? std::string("the system's trust store")
                                            : fmt::format("camera_tls_ca {}", quoted(s.tlsCa));
  return fmt::format("Camera TLS: its certificate must be vouched for by {} and be for {}\n", trust,
                     quoted(s.host));
}

// Camera TLS keys that will not be used, and a CA file that cannot be.
void cameraTlsProblems(const CameraSettings& s, const Config& c, std::vector<std::string>& errors,
                       std::vector<std::string>& warnings) {
  // Without TLS these keys have no effect, so they earn warnings and not errors, and the CA file
  // is not tried.
  if (!s.tls) {
    for (const auto& [key, value] :
         {std::pair<std::string_view, const std::string&>{"camera_tls_fingerprint", c.CameraTLSFingerprint},
          {"camera_tls_ca", c.CameraTLSCA}}) {
      if (!value.empty())
        warnings.push_back(fmt::format("{} is set, but the camera is not rtsps://: it is not used", key));
    }
    return;
  }
  // Looks at the configuration and not at s.tlsCa, which cameraSettingsFor leaves empty when there
  // is a pin.
  if (s.pin && !c.CameraTLSCA.empty()) {
    warnings.push_back("camera_tls_ca is not used: camera_tls_fingerprint pins the camera's certificate");
  }
  // The TLS setup is built only to learn whether it fails; the result is dropped and just its
  // error text is kept.
  if (!s.tlsCa.empty()) {
    auto made = makeCameraTls(s);
    if (const auto* fatal = std::get_if<std::string>(&made)) errors.push_back(*fatal);
  }
}

}  // namespace

// Stops at the first failure, URL before fingerprint, so a file with both mistakes reports only
// the URL.
std::variant<CameraSettings, std::string> cameraSettingsFor(const Config& conf) {
  std::optional<CameraUrl> url;
  if (!conf.CameraURL.empty()) {
    auto parsed = parseCameraUrl(conf.CameraURL);
    if (const auto* bad = std::get_if<UrlError>(&parsed)) return urlFatal(conf.CameraURL, bad->text);
    url = std::get<CameraUrl>(std::move(parsed));
  }
  // Refused even where no TLS uses it: a pin that cannot be read is a mistake either way.
  std::optional<net::Fingerprint> pin;
  if (!conf.CameraTLSFingerprint.empty()) {
    auto parsed = net::parseFingerprint(conf.CameraTLSFingerprint);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
      return fmt::format("camera_tls_fingerprint {}: {}", quoted(conf.CameraTLSFingerprint), *why);
    }
    pin = std::get<net::Fingerprint>(parsed);
  }
  // Without a URL the host and port keys decide, and neither the pin nor the CA file is carried
  // into the settings.
  if (!url) {
    return cameraSettings(conf.CameraHost, conf.CameraPort, conf.CKA, conf.CameraUser, conf.CameraPassword);
  }
  // camera_user and camera_password are still passed along with the URL, but camera_host and
  // camera_port are not.
  CameraSettings settings = cameraSettings(*url, conf.CKA, conf.CameraUser, conf.CameraPassword);
  if (settings.tls) {
    settings.pin = pin;
    // A pinned certificate needs no CA: the file is then not read at all.
    if (!pin) settings.tlsCa = conf.CameraTLSCA;
  }
  return settings;
}

std::optional<std::string_view> closestKey(std::string_view unknown) {
  std::optional<std::string_view> best;
  std::size_t bestDistance = 0;
  for (const std::string_view key : configKeys()) {
    const std::size_t d = editDistance(unknown, key);
    // The strict comparison keeps the earlier key of the table on a tie.
    if (!best || d < bestDistance) {
      best = key;
      bestDistance = d;
    }
  }
  // A third of the key's letters, at most 3: "colour" is no key misspelt.
  const std::size_t allowed = std::clamp<std::size_t>(best ? best->size() / 3 : 0, 1, 3);
  // "sever_host" is 1 edit from "server_host", whose 11 letters allow 3, so it is suggested. The
  // shortest key, camera_id, has 9 letters, so the limit is 3 for every key in the present table.
  if (!best || bestDistance > allowed) return std::nullopt;
  return best;
}

// checkConfig cuts each line after its first space to drop the "config.json:" prefix, so that
// prefix must stay free of spaces.
std::vector<std::string> unknownKeyLines(const ConfigKeys& keys) {
  std::vector<std::string> lines;
  for (const auto& key : keys.unknown) {
    const auto meant = closestKey(key);
    lines.push_back(
        meant ? fmt::format("config.json: unknown key {} ignored; did you mean \"{}\"?", quoted(key), *meant)
              : fmt::format("config.json: unknown key {} ignored", quoted(key)));
  }
  return lines;
}

ConfigFile readConfigFile(const char* path) {
  ConfigFile file;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    // errno is read straight after the failed call, before another library call can change it.
    file.error = std::string("File open error:") + std::strerror(errno);
    return file;
  }
  std::string text;
  char block[4096];
  // fread returns 0 both at the end of the file and on an error; ferror below tells them apart.
  std::size_t n = 0;
  while ((n = std::fread(block, 1, sizeof block, f)) > 0) text.append(block, n);
  if (std::ferror(f)) {
    file.error = std::string("Json decode error:") + std::strerror(errno);
  } else {
    // An empty file gives an empty text, not a missing one, so it is reported by the JSON decoder
    // and not as a file error.
    file.text = std::move(text);
  }
  // Kept apart from error, so a failed close does not discard text that was read well.
  if (std::fclose(f) != 0) file.closeError = std::string("Fail to close __config file:") + std::strerror(errno);
  return file;
}

CheckReport checkConfig(const ConfigFile& file) {
  std::vector<std::string> errors, warnings;
  // The defaults stay in place only if reading or decoding fails, and the checks below then run on
  // them.
  Config conf = defaultConfig();
  ConfigKeys keys;
  bool decoded = false;
  if (!file.text) {
    errors.push_back(file.error + " (the bridge would run on the built-in defaults below)");
  } else {
    auto result = decodeConfig(*file.text, &keys);
    if (const auto* bad = std::get_if<ConfigError>(&result)) {
      errors.push_back("Json decode error:" + bad->text +
                       " (the bridge would run on the built-in defaults below)");
    } else {
      // Replaces the defaults as a whole: a key left out becomes zero or empty, not its default
      // value.
      conf = std::get<Config>(std::move(result));
      decoded = true;
    }
  }

  // Parsed here only to learn which parts the URL supplies; a bad URL is passed over because
  // cameraSettingsFor reports it below.
  std::optional<CameraUrl> url;
  if (!conf.CameraURL.empty()) {
    if (auto parsed = parseCameraUrl(conf.CameraURL); std::holds_alternative<CameraUrl>(parsed)) {
      url = std::get<CameraUrl>(std::move(parsed));
    }
  }
  // After a failed decode the key list may stop midway, so missing keys would be reported wrongly.
  if (decoded) {
    for (const auto& line : unknownKeyLines(keys)) warnings.push_back(line.substr(line.find(' ') + 1));
    for (const auto& base : kBaseKeys) {
      // The decoder records known keys under their own names, so "Camera_ID" counts as given, and
      // so does a key set to null.
      if (std::find(keys.given.begin(), keys.given.end(), base.key) != keys.given.end()) continue;
      // Keys the URL stands in for are not missed.
      if (url && (base.key == "camera_host" || base.key == "camera_port")) continue;
      if (url && url->user && base.key == "camera_user") continue;
      if (url && url->password && base.key == "camera_password") continue;
      warnings.push_back(fmt::format("{} is not in the file, so it is {}", base.key, base.becomes));
    }
  }

  auto camera = cameraSettingsFor(conf);
  if (const auto* fatal = std::get_if<std::string>(&camera)) errors.push_back(*fatal);
  // Server problems are errors, whereas a bad camera host or port below is only a warning and
  // leaves the verdict alone.
  if (conf.ServerHost.empty())
    errors.push_back("server_host is empty: the bridge cannot connect to the server");
  if (!validPort(conf.ServerPort)) {
    errors.push_back(fmt::format("server_port {} is outside 1-65535: the bridge cannot connect to the server",
                                 conf.ServerPort));
  }
  // Skipped when the camera settings could not be made; that failure is already among the errors.
  if (const auto* settings = std::get_if<CameraSettings>(&camera)) {
    cameraTlsProblems(*settings, conf, errors, warnings);
    if (settings->host.empty()) warnings.push_back("the camera's host is empty: no camera session can start");
    // Tests the port finally chosen, which may come from the URL and not from camera_port.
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
  // Warnings do not count, so a file with only unknown keys still passes.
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
    std::fwrite(kUsage.data(), 1, kUsage.size(), out);
    std::fflush(out);
    return 0;
  }
  std::fwrite(kUsage.data(), 1, kUsage.size(), err);
  return 2;
}

}  // namespace vrqnd
