#include "config.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>

#include "text.hpp"

namespace vrqnd {

const Config& defaultConfig() {
  // The optional settings stay off: the defaults stand for a file that names none of them.
  static const Config defaults = [] {
    Config c;
    c.SKA = 60;
    c.CKA = 60;
    c.CameraID = "undefined-device";
    c.ServerHost = "192.168.1.6";
    c.ServerPort = 6010;
    c.CameraHost = "192.168.1.201";
    c.CameraPort = 554;
    c.CameraUser = "admin";
    c.CameraPassword = "";
    return c;
  }();
  return defaults;
}

namespace {

using json = nlohmann::json;

struct Field {
  std::string_view key;
  std::int64_t Config::*integer = nullptr;
  std::string Config::*text = nullptr;
  bool Config::*flag = nullptr;
};

constexpr std::array<Field, 19> kFields{{
    {"server_keep_alive", &Config::SKA},
    {"camera_keep_alive", &Config::CKA},
    {"camera_id", nullptr, &Config::CameraID},
    {"server_host", nullptr, &Config::ServerHost},
    {"server_port", &Config::ServerPort},
    {"camera_host", nullptr, &Config::CameraHost},
    {"camera_port", &Config::CameraPort},
    {"camera_user", nullptr, &Config::CameraUser},
    {"camera_password", nullptr, &Config::CameraPassword},
    {"camera_url", nullptr, &Config::CameraURL},
    {"server_tls", nullptr, nullptr, &Config::ServerTLS},
    {"server_tls_ca", nullptr, &Config::ServerTLSCA},
    {"server_tls_name", nullptr, &Config::ServerTLSName},
    {"server_tls_cert", nullptr, &Config::ServerTLSCert},
    {"server_tls_key", nullptr, &Config::ServerTLSKey},
    {"camera_tls_fingerprint", nullptr, &Config::CameraTLSFingerprint},
    {"camera_tls_ca", nullptr, &Config::CameraTLSCA},
    {"metrics_host", nullptr, &Config::MetricsHost},
    {"metrics_port", &Config::MetricsPort},
}};

constexpr auto kKeys = [] {
  std::array<std::string_view, kFields.size()> keys{};
  for (std::size_t i = 0; i < kFields.size(); ++i) keys[i] = kFields[i].key;
  return keys;
}();

const Field* findField(std::string_view key) {
  for (const auto& f : kFields) {
    if (f.key == key) return &f;
  }
  for (const auto& f : kFields) {
    if (equalsIgnoringCase(f.key, key)) return &f;
  }
  return nullptr;
}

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
    if (depth_ == 1 && field_ != nullptr && field_->flag != nullptr) {
      record.*(field_->flag) = v;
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
    if (depth_ == 1 && field_ != nullptr && field_->integer != nullptr) {
      return fail(fmt::format("number {} overflows the integer field \"{}\"", v, keyName()));
    }
    return mismatch("number");
  }
  bool number_float(number_float_t, const string_t& s) override {
    if (depth_ == 1 && field_ != nullptr && field_->integer != nullptr) {
      return fail(fmt::format("number {} is not an integer for the field \"{}\"", s, keyName()));
    }
    return mismatch("number");
  }
  bool string(string_t& v) override {
    if (depth_ == 1 && field_ != nullptr && field_->text != nullptr) {
      record.*(field_->text) = v;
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
      key_ = k;
      field_ = findField(k);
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
  const Field* field_ = nullptr;
  std::string key_;

  void note(const std::string& k) {
    if (field_ != nullptr) {
      auto& given = keys_->given;
      if (std::find(given.begin(), given.end(), field_->key) == given.end()) given.push_back(field_->key);
    } else if (std::find(keys_->unknown.begin(), keys_->unknown.end(), k) == keys_->unknown.end()) {
      keys_->unknown.push_back(k);
    }
  }

  std::string_view keyName() const { return field_ != nullptr ? field_->key : key_; }

  bool fail(std::string text) {
    if (!error) error = std::move(text);
    return false;
  }

  // A value of the wrong kind is a failure only where it lands on a field.
  bool mismatch(const char* kind) {
    if (depth_ == 0) return fail(fmt::format("cannot decode a {} into the configuration", kind));
    if (depth_ == 1 && field_ != nullptr) {
      return fail(fmt::format("cannot decode a {} into the field \"{}\"", kind, keyName()));
    }
    return true;
  }

  bool integer(std::int64_t v) {
    if (depth_ == 1 && field_ != nullptr && field_->integer != nullptr) {
      record.*(field_->integer) = v;
      return true;
    }
    return mismatch("number");
  }

  bool open(const char* kind) {
    if (depth_ == 0 && std::string_view(kind) != "object") return mismatch(kind);
    if (depth_ == 1 && field_ != nullptr) return mismatch(kind);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }
};

}  // namespace

std::span<const std::string_view> configKeys() { return kKeys; }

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

}  // namespace vrqnd
