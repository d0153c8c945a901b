// config.json text through decodeConfig: it never crashes or throws, a failure always says
// why, and a decoded record written back out as JSON decodes to the same record.

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "config.hpp"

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
  // Every pair starts with a string, so nlohmann builds an object, not an array. A field left out
  // here would come back as absent, losing its value.
  const nlohmann::json out = {
      {"server_keep_alive", c.SKA},   {"camera_keep_alive", c.CKA},   {"camera_id", c.CameraID},
      {"server_host", c.ServerHost},  {"server_port", c.ServerPort},  {"camera_host", c.CameraHost},
      {"camera_port", c.CameraPort},  {"camera_user", c.CameraUser},  {"camera_password", c.CameraPassword},
      {"camera_url", c.CameraURL},    {"server_tls", c.ServerTLS},    {"server_tls_ca", c.ServerTLSCA},
      {"server_tls_name", c.ServerTLSName}, {"server_tls_cert", c.ServerTLSCert},
      {"server_tls_key", c.ServerTLSKey},   {"camera_tls_fingerprint", c.CameraTLSFingerprint},
      {"camera_tls_ca", c.CameraTLSCA},     {"metrics_host", c.MetricsHost},
      {"metrics_port", c.MetricsPort},
  };
  // dump() throws on a string that is not valid UTF-8, so such text in a decoded record would also
  // end the run.
  const auto again = vrqnd::decodeConfig(out.dump());
  check(std::holds_alternative<vrqnd::Config>(again) && std::get<vrqnd::Config>(again) == c);
  return 0;
}
