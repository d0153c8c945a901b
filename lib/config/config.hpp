#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vrqnd {

// What the configuration hands to the camera and to the server link (their own headers).
struct CameraSettings;
struct CameraTlsKeys;
namespace net {
struct TlsFiles;
struct TlsClientContext;
struct HandshakeSetting;
}  // namespace net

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

// The field a key sets, its type, and its built-in default.
struct IntegerField {
  std::int64_t Config::*field;
  std::int64_t builtIn = 0;
};
struct TextField {
  std::string Config::*field;
  std::string_view builtIn = {};
};
struct SwitchField {
  bool Config::*field;
  bool builtIn = false;
};

// What of a value may be shown: all of it, none of it, or a URL with its password masked.
enum class Secret { kNo, kWhole, kUrlPassword };

// One key of config.json.
struct ConfigKey {
  std::string_view name;
  std::variant<IntegerField, TextField, SwitchField> field;
  Secret secret = Secret::kNo;
  // For the nine keys every file is expected to name: what the setting is when the file leaves
  // the key out. Empty for an optional key, off or empty unless named.
  std::string_view leftOut = {};
  std::string_view help = {};  // one line: what the key sets
};

// Every key config.json may hold, in the record's order: the one place a key is named.
std::span<const ConfigKey> configSchema();

// The name of the key that sets `field`.
std::string_view keyName(std::int64_t Config::*field);
std::string_view keyName(std::string Config::*field);
std::string_view keyName(bool Config::*field);

// The settings in force when "./config.json" is missing or unusable: the schema's defaults.
const Config& defaultConfig();

// Unknown keys named one by one, each with its own line at start; the rest are counted.
inline constexpr std::size_t kNamedUnknownKeys = 20;

// The keys of one file as the decoder met them: known ones by their own name, each once, in
// file order; unknown ones as written, each once, in file order, the first kNamedUnknownKeys of
// them by name and the rest counted.
struct ConfigKeys {
  std::vector<std::string_view> given{};
  std::vector<std::string> unknown{};
  std::size_t moreUnknown = 0;
};

struct ConfigError {
  std::string text;
};

// Decodes the first JSON value of `text` into a record that starts all zero or empty.
// Keys match exactly first, then ignoring letter case; a later key wins; null leaves a
// field as it is; integers must be JSON integers within int64; text fields take strings,
// switches take true or false. With `keys`, also tells which keys the file held.
std::variant<Config, ConfigError> decodeConfig(std::string_view text, ConfigKeys* keys = nullptr);

// Beyond this a key is no misspelling of a known one (the longest has 22 letters, and at most 3
// edits are allowed), and comparing it would cost time and memory in step with its length.
inline constexpr std::size_t kLongestMisspelling = 64;

// The known key a misspelt one most likely meant, if one is close enough; none for a key longer
// than kLongestMisspelling.
std::optional<std::string_view> closestKey(std::string_view unknown);

// The lines start-up logs for the keys the decoder did not know.
std::vector<std::string> unknownKeyLines(const ConfigKeys& keys);

// A config.json is a few hundred bytes: a larger file than this is a mistake, and is not read.
inline constexpr std::size_t kMaxConfigFile = 1024 * 1024;

// The bytes of "./config.json", or why they could not be had.
struct ConfigFile {
  std::optional<std::string> text{};
  // "File open error:..." or "Json decode error:..." (a read error, a file too large), as logged
  std::string error{};
  std::string closeError{};  // "Fail to close __config file:..." when closing it failed
};
ConfigFile readConfigFile(const char* path);

// The settings a file puts in force: its own record when it decodes, else the defaults and the
// line that says why.
struct LoadedConfig {
  Config conf;
  std::string failure{};  // "File open error:..." or "Json decode error:...": the defaults are in force
  ConfigKeys keys{};      // the file's keys, when it decoded
};
LoadedConfig loadConfig(const ConfigFile& file);

// The lines for values the bridge refuses to start with, each naming its key: control
// characters in camera_user or camera_host (both go into the camera's requests as they are), a
// camera_id that would end its event message early, a metrics endpoint that cannot be.
std::vector<std::string> refusedValues(const Config& conf);

// The camera the configuration names: by camera_url when it is set, else by camera_host and
// camera_port; or the fatal line that says why it cannot be used.
std::variant<CameraSettings, std::string> cameraSettingsFor(const Config& conf);

// The camera's TLS keys, for the lines that name them.
CameraTlsKeys cameraTlsKeys();

// The server link's TLS files as configured, and what its handshake lines name.
net::TlsFiles serverTlsFiles(const Config& conf);
net::HandshakeSetting serverTlsSetting(const Config& conf, const net::TlsClientContext& made);

}  // namespace vrqnd
