#include <fmt/format.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "camera/camera_tls.hpp"
#include "camera/settings.hpp"
#include "camera/url.hpp"
#include "config/config.hpp"
#include "log.hpp"
#include "net/fingerprint.hpp"
#include "net/tls.hpp"

// What start-up makes of the file: reading it, the settings in force, the lines it logs, the
// values it refuses, and what each link is handed.
namespace vrqnd {

namespace {

std::string inQuotes(std::string_view text) { return fmt::format("\"{}\"", escapeForLog(text)); }

// A text from the file as a line shows it: a long one by its start and length, so that a line
// stays short however much the file holds.
constexpr std::size_t kShownBytes = 64;
std::string shortened(std::string_view text) {
  if (text.size() <= kShownBytes) return inQuotes(text);
  return fmt::format("{}... ({} bytes)", inQuotes(text.substr(0, kShownBytes)), text.size());
}

constexpr std::string_view kEventEnd = "==END==";

bool isControl(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7f;
}

}  // namespace

std::vector<std::string> unknownKeyLines(const ConfigKeys& keys) {
  std::vector<std::string> lines;
  for (const auto& key : keys.unknown) {
    const auto meant = closestKey(key);
    lines.push_back(meant ? fmt::format("config.json: unknown key {} ignored; did you mean \"{}\"?",
                                        shortened(key), *meant)
                          : fmt::format("config.json: unknown key {} ignored", shortened(key)));
  }
  if (keys.moreUnknown > 0) {
    lines.push_back(fmt::format("config.json: {} more unknown key{} ignored", keys.moreUnknown,
                                keys.moreUnknown == 1 ? "" : "s"));
  }
  return lines;
}

ConfigFile readConfigFile(const char* path) {
  ConfigFile file;
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) {
    file.error = std::string("File open error:") + std::strerror(errno);
    return file;
  }
  std::string text;
  char block[4096];
  std::size_t n = 0;
  // One block past the limit tells a file that is too large, without reading the rest of it.
  while (text.size() <= kMaxConfigFile && (n = std::fread(block, 1, sizeof block, f)) > 0)
    text.append(block, n);
  if (std::ferror(f)) {
    file.error = std::string("Json decode error:") + std::strerror(errno);
  } else if (text.size() > kMaxConfigFile) {
    file.error = "Json decode error:the file is too large: more than 1 MiB";
  } else {
    file.text = std::move(text);
  }
  if (std::fclose(f) != 0)
    file.closeError = std::string("Fail to close __config file:") + std::strerror(errno);
  return file;
}

LoadedConfig loadConfig(const ConfigFile& file) {
  LoadedConfig loaded{.conf = defaultConfig()};
  if (!file.text) {
    loaded.failure = file.error;
    return loaded;
  }
  auto decoded = decodeConfig(*file.text, &loaded.keys);
  if (const auto* bad = std::get_if<ConfigError>(&decoded)) {
    loaded.failure = "Json decode error:" + bad->text;
    loaded.keys = {};
  } else {
    loaded.conf = std::get<Config>(std::move(decoded));
  }
  return loaded;
}

std::vector<std::string> refusedValues(const Config& conf) {
  std::vector<std::string> lines;
  // Both go into the camera's requests as they are: a line feed in either would start a
  // header line of its own, as a control character in camera_url is refused for.
  for (const auto field : {&Config::CameraHost, &Config::CameraUser}) {
    const std::string& value = conf.*field;
    if (std::any_of(value.begin(), value.end(), isControl)) {
      lines.push_back(fmt::format("{} {}: it holds a control character", keyName(field), shortened(value)));
    }
  }
  // The server reads an event message up to the first "==END==" after its name.
  if ((conf.CameraID + std::string(kEventEnd)).find(kEventEnd) != conf.CameraID.size()) {
    lines.push_back(
        fmt::format("{} {}: the server would take part of it for the \"{}\" that ends its message",
                    keyName(&Config::CameraID), shortened(conf.CameraID), kEventEnd));
  }
  // Without a port there is no endpoint, and its host is not used.
  if (conf.MetricsPort != 0) {
    asio::error_code notAnAddress;
    if (!conf.MetricsHost.empty()) asio::ip::make_address(conf.MetricsHost, notAnAddress);
    if (conf.MetricsPort < 1 || conf.MetricsPort > 65535) {
      lines.push_back(
          fmt::format("{} {} is not a TCP port", keyName(&Config::MetricsPort), conf.MetricsPort));
    } else if (notAnAddress) {
      lines.push_back(fmt::format("{} {} is not an IP address", keyName(&Config::MetricsHost),
                                  shortened(conf.MetricsHost)));
    }
  }
  return lines;
}

std::variant<CameraSettings, std::string> cameraSettingsFor(const Config& conf) {
  std::optional<CameraUrl> url;
  if (!conf.CameraURL.empty()) {
    auto parsed = parseCameraUrl(conf.CameraURL);
    if (const auto* bad = std::get_if<UrlError>(&parsed)) {
      return fmt::format("{} {}: {}", keyName(&Config::CameraURL), inQuotes(maskUrlPassword(conf.CameraURL)),
                         bad->text);
    }
    url = std::get<CameraUrl>(std::move(parsed));
  }
  // Refused even where no TLS uses it: a pin that cannot be read is a mistake either way.
  std::optional<net::Fingerprint> pin;
  if (!conf.CameraTLSFingerprint.empty()) {
    auto parsed = net::parseFingerprint(conf.CameraTLSFingerprint);
    if (const auto* why = std::get_if<std::string>(&parsed)) {
      return fmt::format("{} {}: {}", keyName(&Config::CameraTLSFingerprint),
                         inQuotes(conf.CameraTLSFingerprint), *why);
    }
    pin = std::get<net::Fingerprint>(parsed);
  }
  if (!url) {
    return cameraSettings(conf.CameraHost, conf.CameraPort, conf.CKA, conf.CameraUser, conf.CameraPassword);
  }
  CameraSettings settings = cameraSettings(*url, conf.CKA, conf.CameraUser, conf.CameraPassword);
  if (settings.tls) {
    settings.pin = pin;
    // A pinned certificate needs no CA: the file is then not read at all.
    if (!pin) settings.tlsCa = conf.CameraTLSCA;
  }
  return settings;
}

CameraTlsKeys cameraTlsKeys() {
  return {.ca = keyName(&Config::CameraTLSCA), .pin = keyName(&Config::CameraTLSFingerprint)};
}

net::TlsFiles serverTlsFiles(const Config& conf) {
  return {.ca = conf.ServerTLSCA,
          .cert = conf.ServerTLSCert,
          .key = conf.ServerTLSKey,
          .caKey = keyName(&Config::ServerTLSCA),
          .certKey = keyName(&Config::ServerTLSCert),
          .keyKey = keyName(&Config::ServerTLSKey)};
}

net::HandshakeSetting serverTlsSetting(const Config& conf, const net::TlsClientContext& made) {
  return {
      .expectedName = conf.ServerTLSName.empty() ? conf.ServerHost : conf.ServerTLSName,
      .nameKeys = fmt::format("{} (or {} when it is empty)", keyName(&Config::ServerTLSName),
                              keyName(&Config::ServerHost)),
      .trustedBy = made.trustedBy,
      .clientCertificate = made.clientCertificate,
      .certKeys = fmt::format("{} and {}", keyName(&Config::ServerTLSCert), keyName(&Config::ServerTLSKey))};
}

}  // namespace vrqnd
