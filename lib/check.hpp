#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "camera/settings.hpp"
#include "config.hpp"

namespace vrqnd {

// The camera the configuration names: by camera_url when it is set, else by camera_host and
// camera_port; or the fatal line that says why it cannot be used.
std::variant<CameraSettings, std::string> cameraSettingsFor(const Config& conf);

// The known key a misspelt one most likely meant, if one is close enough.
std::optional<std::string_view> closestKey(std::string_view unknown);

// One line per key the decoder did not know, for the start-up log.
std::vector<std::string> unknownKeyLines(const ConfigKeys& keys);

// The bytes of "./config.json", or why they could not be had.
struct ConfigFile {
  std::optional<std::string> text{};
  std::string error{};  // "File open error:..." or "Json decode error:..." (a read error), as logged
  std::string closeError{};  // "Fail to close __config file:..." when closing it failed
};
ConfigFile readConfigFile(const char* path);

// What `vr-qnd --check` prints and whether the bridge would start with the file.
struct CheckReport {
  std::string text;
  bool ok = false;
};
CheckReport checkConfig(const ConfigFile& file);

// The command line: nothing for the bridge itself (no arguments), else the exit status of
// `--check`, `--version` or `--help`, or 2 with the usage for anything else.
std::optional<int> runCommandLine(std::span<const char* const> arguments, std::FILE* out, std::FILE* err);

}  // namespace vrqnd
