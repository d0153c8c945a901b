#include "config/config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "text.hpp"

namespace vrqnd {

namespace {

constexpr std::array<ConfigKey, 19> kSchema{{
    {"server_keep_alive", IntegerField{&Config::SKA, 60}, Secret::kNo, "0 (no keep-alive to the server)",
     "seconds between \"pin\" keep-alives to the server; 0 or less: none"},
    {"camera_keep_alive", IntegerField{&Config::CKA, 60}, Secret::kNo, "0 (no keep-alive to the camera)",
     "seconds between keep-alive requests to the camera; 0 or less: none"},
    {"camera_id", TextField{&Config::CameraID, "undefined-device"}, Secret::kNo, "empty",
     "the identifier sent to the server in answer to \"camera-id\""},
    {"server_host", TextField{&Config::ServerHost, "192.168.1.6"}, Secret::kNo, "empty",
     "address or name of the upstream server"},
    {"server_port", IntegerField{&Config::ServerPort, 6010}, Secret::kNo, "0", "the server's TCP port"},
    {"camera_host", TextField{&Config::CameraHost, "192.168.1.201"}, Secret::kNo, "empty",
     "address or name of the camera"},
    {"camera_port", IntegerField{&Config::CameraPort, 554}, Secret::kNo, "0", "the camera's RTSP port"},
    {"camera_user", TextField{&Config::CameraUser, "admin"}, Secret::kNo, "empty",
     "user name for the camera's login"},
    {"camera_password", TextField{&Config::CameraPassword, ""}, Secret::kWhole, "empty",
     "password for the camera's login"},
    {"camera_url", TextField{&Config::CameraURL}, Secret::kUrlPassword, "",
     "the camera's stream URL, rtsp:// or rtsps://; set, it stands in for the camera's host and port"},
    {"server_tls", SwitchField{&Config::ServerTLS}, Secret::kNo, "", "true: the link to the server is TLS"},
    {"server_tls_ca", TextField{&Config::ServerTLSCA}, Secret::kNo, "",
     "PEM file of the CAs that may vouch for the server; empty: the system's trust store"},
    {"server_tls_name", TextField{&Config::ServerTLSName}, Secret::kNo, "",
     "the name the server's certificate must carry; empty: the server's host"},
    {"server_tls_cert", TextField{&Config::ServerTLSCert}, Secret::kNo, "",
     "client certificate (PEM) for a server that asks for one, beside its key"},
    {"server_tls_key", TextField{&Config::ServerTLSKey}, Secret::kNo, "",
     "the client certificate's unencrypted PEM private key"},
    {"camera_tls_fingerprint", TextField{&Config::CameraTLSFingerprint}, Secret::kNo, "",
     "SHA-256 fingerprint of an rtsps:// camera's certificate, pinned"},
    {"camera_tls_ca", TextField{&Config::CameraTLSCA}, Secret::kNo, "",
     "PEM file of the CAs that may vouch for an rtsps:// camera; empty: the system's trust store"},
    {"metrics_host", TextField{&Config::MetricsHost}, Secret::kNo, "",
     "IP address the health and metrics endpoint listens on; empty: 127.0.0.1"},
    {"metrics_port", IntegerField{&Config::MetricsPort}, Secret::kNo, "",
     "TCP port of the health and metrics endpoint; 0: none"},
}};

template <typename Field, typename Member>
std::string_view nameOf(Member field) {
  for (const ConfigKey& key : kSchema) {
    if (const auto* f = std::get_if<Field>(&key.field); f != nullptr && f->field == field) return key.name;
  }
  return {};
}

const ConfigKey* findKey(std::string_view name) {
  for (const auto& k : kSchema) {
    if (k.name == name) return &k;
  }
  for (const auto& k : kSchema) {
    if (equalsIgnoringCase(k.name, name)) return &k;
  }
  return nullptr;
}

using json = nlohmann::json;

// Event-driven decoding keeps the keys in file order, so a later key wins even when two
// spellings differ only in case, and stops after the first JSON value.
class Decoder final : public nlohmann::json_sax<json> {
 public:
  explicit Decoder(ConfigKeys* keys) : keys_(keys) {}

  Config record;
  std::optional<std::string> error;

  // null at the top level is the empty record; null for a field leaves it as it is.
  bool null() override { return true; }
  bool boolean(bool v) override {
    if (const auto* f = field<SwitchField>()) {
      record.*(f->field) = v;
      return true;
    }
    return mismatch("boolean");
  }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v <= static_cast<number_unsigned_t>(std::numeric_limits<std::int64_t>::max())) {
      return integer(static_cast<std::int64_t>(v));
    }
    // Out of range only matters where it lands on an integer field; elsewhere it is ignored.
    if (field<IntegerField>() != nullptr) {
      return fail(fmt::format("number {} overflows the integer field \"{}\"", v, key_->name));
    }
    return mismatch("number");
  }
  bool number_float(number_float_t, const string_t& s) override {
    if (field<IntegerField>() != nullptr) {
      return fail(fmt::format("number {} is not an integer for the field \"{}\"", s, key_->name));
    }
    return mismatch("number");
  }
  bool string(string_t& v) override {
    if (const auto* f = field<TextField>()) {
      record.*(f->field) = v;
      return true;
    }
    return mismatch("string");
  }
  bool binary(binary_t&) override { return mismatch("binary"); }
  bool start_object(std::size_t) override { return open("object"); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open("array"); }
  bool end_array() override { return close(); }
  bool key(string_t& k) override {
    if (depth_ == 1) {
      key_ = findKey(k);
      if (keys_ != nullptr) note(k);
    }
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    // The library ends its text with the token it stopped in ("; last read: '...'"), which can
    // be most of the camera password; the line goes to the log, so it keeps where and why only.
    std::string text = ex.what();
    if (const auto at = text.find("; last read: "); at != std::string::npos) text.resize(at);
    return fail(std::move(text));
  }

 private:
  ConfigKeys* keys_;
  int depth_ = 0;
  const ConfigKey* key_ = nullptr;  // the known key whose value comes next, at the top level
  // Every distinct unknown key so far: a hash set, so that a file of many keys costs linear time.
  std::unordered_set<std::string> unknownSeen_;

  // The field the value at hand lands on, if it is one of type F.
  template <typename F>
  const F* field() const {
    return depth_ == 1 && key_ != nullptr ? std::get_if<F>(&key_->field) : nullptr;
  }

  void note(const std::string& k) {
    if (key_ != nullptr) {
      auto& given = keys_->given;
      if (std::find(given.begin(), given.end(), key_->name) == given.end()) given.push_back(key_->name);
    } else if (unknownSeen_.insert(k).second) {
      if (keys_->unknown.size() < kNamedUnknownKeys) {
        keys_->unknown.push_back(k);
      } else {
        ++keys_->moreUnknown;
      }
    }
  }

  bool fail(std::string text) {
    if (!error) error = std::move(text);
    return false;
  }

  // A value of the wrong kind is a failure only where it lands on a field.
  bool mismatch(const char* kind) {
    if (depth_ == 0) return fail(fmt::format("cannot decode a {} into the configuration", kind));
    if (depth_ == 1 && key_ != nullptr) {
      return fail(fmt::format("cannot decode a {} into the field \"{}\"", kind, key_->name));
    }
    return true;
  }

  bool integer(std::int64_t v) {
    if (const auto* f = field<IntegerField>()) {
      record.*(f->field) = v;
      return true;
    }
    return mismatch("number");
  }

  bool open(const char* kind) {
    if (depth_ == 0 && std::string_view(kind) != "object") return mismatch(kind);
    if (depth_ == 1 && key_ != nullptr) return mismatch(kind);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }
};

// Edits (insert, delete, change, swap two neighbours) from one key to the other, letter case aside.
std::size_t editDistance(std::string_view a, std::string_view b) {
  std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
  for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t change = lowerAscii(a[i - 1]) == lowerAscii(b[j - 1]) ? 0 : 1;
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + change});
      if (i > 1 && j > 1 && lowerAscii(a[i - 1]) == lowerAscii(b[j - 2]) &&
          lowerAscii(a[i - 2]) == lowerAscii(b[j - 1])) {
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
      }
    }
  }
  return d[a.size()][b.size()];
}

}  // namespace

std::span<const ConfigKey> configSchema() { return kSchema; }

std::string_view keyName(std::int64_t Config::*field) { return nameOf<IntegerField>(field); }
std::string_view keyName(std::string Config::*field) { return nameOf<TextField>(field); }
std::string_view keyName(bool Config::*field) { return nameOf<SwitchField>(field); }

const Config& defaultConfig() {
  static const Config defaults = [] {
    Config c;
    for (const ConfigKey& key : kSchema) {
      std::visit([&](const auto& f) { c.*(f.field) = f.builtIn; }, key.field);
    }
    return c;
  }();
  return defaults;
}

std::variant<Config, ConfigError> decodeConfig(std::string_view text, ConfigKeys* keys) {
  if (keys != nullptr) *keys = {};
  Decoder decoder(keys);
  const bool ok = json::sax_parse(text.begin(), text.end(), &decoder, nlohmann::detail::input_format_t::json,
                                  /*strict=*/false);
  if (!ok || decoder.error) {
    return ConfigError{decoder.error.value_or("invalid JSON")};
  }
  return decoder.record;
}

std::optional<std::string_view> closestKey(std::string_view unknown) {
  if (unknown.size() > kLongestMisspelling) return std::nullopt;
  std::optional<std::string_view> best;
  std::size_t bestDistance = 0;
  for (const ConfigKey& key : kSchema) {
    const std::size_t d = editDistance(unknown, key.name);
    if (!best || d < bestDistance) {
      best = key.name;
      bestDistance = d;
    }
  }
  // A third of the key's letters, at most 3: "colour" is no key misspelt.
  const std::size_t allowed = std::clamp<std::size_t>(best ? best->size() / 3 : 0, 1, 3);
  if (!best || bestDistance > allowed) return std::nullopt;
  return best;
}

}  // namespace vrqnd
