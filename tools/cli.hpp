#pragma once

// What the command-line peers share: flag tables, port files, running for a duration.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peers/util.hpp"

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
      case 'r':
        out.push_back('\r');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      default:
        out.push_back(text[i]);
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

// One command-line flag: its name, the value it takes (empty: a switch), its help text, and
// what it does with the value ("" for a switch).
struct Flag {
  std::string_view name;
  std::string_view value;
  std::string_view help;  // more lines after a '\n' are indented under the first
  std::function<void(std::string_view flag, const std::string& value)> apply;
};

inline auto text(std::string& to) {
  return [&to](std::string_view, const std::string& v) { to = v; };
}
inline auto escapedText(std::string& to) {
  return [&to](std::string_view, const std::string& v) { to = unescape(v); };
}
template <typename T>
auto set(T& to, T value) {
  return [&to, value](std::string_view, const std::string&) { to = value; };
}
// An integer within [low, high], into any integer type.
template <typename T>
auto number(T& to, std::uint64_t low = 0, std::uint64_t high = std::numeric_limits<T>::max()) {
  return [&to, low, high](std::string_view flag, const std::string& v) {
    const std::uint64_t n = toUnsigned(flag, v);
    if (n < low || n > high) fail(fmt::format("{}: {}..{}", flag, low, high));
    to = static_cast<T>(n);
  };
}
inline auto decimal(double& to) {
  return [&to](std::string_view flag, const std::string& v) { to = toDouble(flag, v); };
}

inline std::string usage(std::string_view head, const std::vector<Flag>& flags, std::string_view tail) {
  constexpr std::size_t kColumn = 25;
  std::string out(head);
  for (const auto& f : flags) {
    std::string left = fmt::format("  {}{}{}", f.name, f.value.empty() ? "" : " ", f.value);
    left += left.size() < kColumn ? std::string(kColumn - left.size(), ' ') : std::string(" ");
    std::string help(f.help);
    for (std::size_t at = help.find('\n'); at != std::string::npos; at = help.find('\n', at + 1)) {
      help.insert(at + 1, kColumn, ' ');
    }
    out += left + help + "\n";
  }
  return out + std::string(tail);
}

// Applies argv to the table: "--flag value", "--flag=value" or a lone switch; --help prints the
// usage and exits.
inline void parseFlags(int argc, char** argv, const std::vector<Flag>& flags, std::string_view head,
                       std::string_view tail = {}) {
  for (int i = 1; i < argc; ++i) {
    std::string name = argv[i];
    std::optional<std::string> value;
    if (const auto equals = name.find('='); name.starts_with("--") && equals != std::string::npos) {
      value = name.substr(equals + 1);
      name.resize(equals);
    }
    if (name == "--help" || name == "-h") {
      std::fputs(usage(head, flags, tail).c_str(), stdout);
      std::exit(0);
    }
    const auto f = std::find_if(flags.begin(), flags.end(), [&](const Flag& x) { return x.name == name; });
    if (f == flags.end()) fail(fmt::format("unknown flag: {}\n{}", name, usage(head, flags, tail)));
    if (f->value.empty()) {
      if (value) fail(fmt::format("{} takes no value", name));
      value.emplace();
    } else if (!value) {
      if (i + 1 >= argc) fail(fmt::format("{} needs a value", name));
      value = argv[++i];
    }
    f->apply(name, *value);
  }
}

// What every peer program shares: where it listens, where it writes its port, how long it runs.
struct PeerRun {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::string portFile;
  double duration = 60;

  std::vector<Flag> flags() {
    return {
        {"--host", "ADDRESS", "loopback address to listen on: 127.0.0.1 (default) or ::1", text(host)},
        {"--port", "N", "listening port (0: any free one; default 0)", number(port)},
        {"--port-file", "PATH", "write the port there once listening", text(portFile)},
        {"--duration", "SECONDS", "exit after this long (default 60)", decimal(duration)},
    };
  }
};

// Starts `peer` with `options` at the run's port, announces the port on stdout and in the port
// file, then calls `tick()` every `period` until the duration is over or a signal came, and
// stops it; its stats stay readable.
template <typename Peer, typename Options, typename Tick>
void serve(std::string_view program, const PeerRun& run, std::optional<Peer>& peer, Options options,
           std::chrono::milliseconds period, Tick&& tick) {
  catchSignals();
  options.host = run.host;
  options.port = run.port;
  const std::string host = peers::detail::uriHost(run.host);
  try {
    peer.emplace(std::move(options));
  } catch (const std::exception& e) {
    fail(fmt::format("{}: cannot listen on {}:{}: {}", program, host, run.port, e.what()));
  }
  fmt::print("{} listening on {}:{}\n", program, host, peer->port());
  std::fflush(stdout);
  writePortFile(run.portFile, peer->port());
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(run.duration);
  while (!interrupted.load() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(period);
    tick();
  }
  peer->stop();
}

}  // namespace vrqnd::cli
