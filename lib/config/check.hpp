#pragma once

#include <cstdio>
#include <optional>
#include <span>
#include <string>

#include "config/config.hpp"

namespace vrqnd {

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
