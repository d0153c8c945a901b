#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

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

  bool operator==(const Config&) const = default;
};

// The settings in force when "./config.json" is missing or unusable.
const Config& defaultConfig();

struct ConfigError {
  std::string text;
};

// Decodes the first JSON value of `text` into a record that starts all zero or empty.
// Keys match exactly first, then ignoring letter case; a later key wins; null leaves a
// field as it is; integers must be JSON integers within int64; text fields take strings.
std::variant<Config, ConfigError> decodeConfig(std::string_view text);

}  // namespace vrqnd
