#pragma once

#include <string>
#include <string_view>

namespace vrqnd::testing {

// A whole server message as the wire carries it, written out here rather than taken from the
// bridge's encoder, so that a test's expectation does not share the code it checks.
inline std::string eventWire(std::string_view name, std::string_view data) {
  std::string out = "==EVENT:";
  out.append(name).append("==").append(data).append("==END==");
  return out;
}

}  // namespace vrqnd::testing
