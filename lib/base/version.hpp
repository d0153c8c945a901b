#pragma once

#include <string_view>

namespace vrqnd {

// The version the program reports; set by the build from the project's version.
inline constexpr std::string_view kVersion = VRQND_VERSION;

}  // namespace vrqnd
