#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vrqnd {

// Bytes asked for by one read of a camera response and of the server link.
inline constexpr std::size_t BlockSize = 1024;

struct Config {
  std::int64_t SKA = 0;
  std::int64_t CKA = 0;
  std::string CameraID;
  std::string ServerHost;
  std::int64_t ServerPort = 0;
  std::string CameraHost;
  std::int64_t CameraPort = 0;
  std::string CameraUser;
  std::string CameraPassword;
  // Optional settings, each off or empty unless the file names it (initialised, so a record
  // written out in the order above may leave them out).
  std::string CameraURL{};  // the camera's stream URL; when set, CameraHost and CameraPort are not used
  bool ServerTLS = false;
  std::string ServerTLSCA{};    // PEM file of the CAs to trust; empty: the system's store
  std::string ServerTLSName{};  // the name the server's certificate must carry; empty: ServerHost
  std::string ServerTLSCert{};  // client certificate (PEM), with ServerTLSKey
  std::string ServerTLSKey{};
  std::string CameraTLSFingerprint{};  // SHA-256 of the camera's certificate, pinned
  std::string CameraTLSCA{};           // PEM file of the CAs to trust for the camera
  std::string MetricsHost{};           // where the health and metrics endpoint listens; empty: 127.0.0.1
  std::int64_t MetricsPort = 0;        // 0: no endpoint

  bool operator==(const Config&) const = default;
};

// The keys config.json may hold, in the record's order.
std::span<const std::string_view> configKeys();

// The keys of one file as the decoder met them: known ones by their own name, unknown ones as
// written, each once, in file order.
struct ConfigKeys {
  std::vector<std::string_view> given;
  std::vector<std::string> unknown;
};

// The settings in force when "./config.json" is missing or unusable.
const Config& defaultConfig();

struct ConfigError {
  std::string text;
};

// Decodes the first JSON value of `text` into a record that starts all zero or empty.
// Keys match exactly first, then ignoring letter case; a later key wins; null leaves a
// field as it is; integers must be JSON integers within int64; text fields take strings,
// switches take true or false. With `keys`, also tells which keys the file held.
std::variant<Config, ConfigError> decodeConfig(std::string_view text, ConfigKeys* keys = nullptr);

}  // namespace vrqnd
