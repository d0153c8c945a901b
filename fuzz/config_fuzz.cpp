// config.json text through decodeConfig: it never crashes or throws, a failure always says
// why, and a decoded record written back out as JSON decodes to the same record.

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "config/config.hpp"

namespace {

// One input passes through decodeConfig up to twice: an error ends the run once its text is
// checked, while a record is rebuilt as JSON, decoded again and compared with the first. A false
// check calls abort, which libFuzzer reports as a crash even in builds where NDEBUG removes
// assert.
void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto decoded = vrqnd::decodeConfig(text);
  if (const auto* error = std::get_if<vrqnd::ConfigError>(&decoded)) {
    check(!error->text.empty());
    return 0;
  }
  const auto& c = std::get<vrqnd::Config>(decoded);
  nlohmann::json out = nlohmann::json::object();
  for (const vrqnd::ConfigKey& key : vrqnd::configSchema()) {
    std::visit([&](const auto& f) { out[std::string(key.name)] = c.*(f.field); }, key.field);
  }
  const auto again = vrqnd::decodeConfig(out.dump());
  check(std::holds_alternative<vrqnd::Config>(again) && std::get<vrqnd::Config>(again) == c);
  return 0;
}
