#pragma once

// Bits shared by the two command-line peers.

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace vrqnd::cli {

inline std::atomic<bool> interrupted{false};

inline void onSignal(int) { interrupted.store(true); }

inline void catchSignals() {
  std::signal(SIGINT, onSignal);
  std::signal(SIGTERM, onSignal);
  std::signal(SIGPIPE, SIG_IGN);
}

[[noreturn]] inline void fail(const std::string& text) {
  std::fprintf(stderr, "%s\n", text.c_str());
  std::exit(2);
}

inline std::uint64_t toUnsigned(std::string_view flag, const std::string& text) {
  try {
    std::size_t used = 0;
    auto value = std::stoull(text, &used, 10);
    if (used == text.size() && !text.empty() && text[0] != '-') return value;
  } catch (const std::exception&) {
  }
  fail(fmt::format("{}: not a non-negative integer: {}", flag, text));
}

inline double toDouble(std::string_view flag, const std::string& text) {
  try {
    std::size_t used = 0;
    auto value = std::stod(text, &used);
    if (used == text.size() && value >= 0) return value;
  } catch (const std::exception&) {
  }
  fail(fmt::format("{}: not a non-negative number: {}", flag, text));
}

// Turns \r, \n, \t, \\ and \" in a command-line argument into the bytes they name.
inline std::string unescape(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 == text.size()) {
      out.push_back(text[i]);
      continue;
    }
    switch (text[++i]) {
      case 'r': out.push_back('\r'); break;
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      default: out.push_back(text[i]);
    }
  }
  return out;
}

// Written whole under a temporary name first, so a script polling for it never reads half.
inline void writePortFile(const std::string& path, std::uint16_t port) {
  if (path.empty()) return;
  std::string temporary = path + ".tmp";
  {
    std::ofstream file(temporary, std::ios::trunc);
    file << port << '\n';
    if (!file) fail(fmt::format("cannot write {}", temporary));
  }
  std::error_code ec;
  std::filesystem::rename(temporary, path, ec);
  if (ec) fail(fmt::format("cannot rename {} to {}: {}", temporary, path, ec.message()));
}

// Walks argv as "--flag value" pairs and lone switches.
class Args {
 public:
  Args(int argc, char** argv) : items_(argv + 1, argv + argc) {}
  // Also takes "--flag=value", keeping the value for the following value() call.
  bool next(std::string& flag) {
    if (inline_) fail(fmt::format("{} takes no value", last_));
    if (at_ >= items_.size()) return false;
    flag = items_[at_++];
    auto equals = flag.find('=');
    if (flag.starts_with("--") && equals != std::string::npos) {
      inline_ = flag.substr(equals + 1);
      flag.resize(equals);
    }
    last_ = flag;
    return true;
  }
  std::string value(std::string_view flag) {
    if (inline_) {
      std::string v = std::move(*inline_);
      inline_.reset();
      return v;
    }
    if (at_ >= items_.size()) fail(fmt::format("{} needs a value", flag));
    return items_[at_++];
  }

 private:
  std::vector<std::string> items_;
  std::size_t at_ = 0;
  std::optional<std::string> inline_;
  std::string last_;
};

}  // namespace vrqnd::cli
