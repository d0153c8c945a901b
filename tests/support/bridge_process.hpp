#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"

namespace vrqnd::testing {

// The real vr-qnd process, started in a fresh temporary directory with its own config.json,
// its standard error captured to a file. Killed and reaped on destruction.
class BridgeProcess {
 public:
  struct Options {
    std::optional<std::string> config;  // the config.json text; nothing: no file at all
    // Run inside a new network namespace with only loopback up: required whenever the
    // config (or its absence) points the bridge at a non-loopback address.
    bool privateNetwork = false;
    // Variables set for the process. systemd's notify variables are never inherited from the
    // test's own environment: only a test that names them gives them to the bridge.
    std::vector<std::pair<std::string, std::string>> environment{};
    std::string binary = defaultBinary();  // the bridge executable
    std::vector<std::string> arguments{};  // the command line after the program's name
  };

  // The bridge of this build, or the program $VRQND_BRIDGE names when it is set: another
  // build's bridge (an ARM one, run through binfmt_misc) or a wrapper that runs it under an
  // emulator.
  static std::string defaultBinary();

  explicit BridgeProcess(Options options);
  ~BridgeProcess();
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  // Whether `unshare --net` works on this machine (it needs root or user namespaces).
  static bool privateNetworkAvailable();

  pid_t pid() const { return pid_; }
  const std::string& directory() const { return dir_; }

  // The exit status once the process ended within `timeout`.
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  bool running();

  std::string log() const;
  // What each log line says, without its time stamp and source position.
  std::vector<std::string> messages() const;
  // What it wrote on standard output.
  std::string output() const;
  bool waitForLog(const std::string& needle, std::chrono::milliseconds timeout) const;
  int countInLog(const std::string& needle) const;

  // Open file descriptors and resident memory of the process, from /proc.
  int openDescriptors() const;
  long residentKiB() const;
  long peakResidentKiB() const;
  // CPU seconds so far.
  double cpuSeconds() const;
  // The emulator the process runs under (QEMU's user emulation, say), or "" when it runs
  // natively: what /proc says the running program is.
  std::string emulator() const;

 private:
  TempDir folder_{"vrqnd-e2e"};  // removed once the process is reaped
  std::string dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

// Of any process of ours, from /proc: CPU seconds so far, peak resident memory, and the pages
// it alone has written (what one more instance costs a host: clean library pages are shared).
double cpuSecondsOf(pid_t pid);
long peakResidentKiBOf(pid_t pid);
long privateDirtyKiBOf(pid_t pid);
// A program just built keeps its pages dirty in the page cache until they are written back,
// and while it alone maps them they count as its private dirty memory: written out first, that
// figure is what the process itself has written.
void writeOutProgram(const std::string& path);

// The fields of a config.json naming loopback peers.
struct LoopbackConfig {
  std::string serverHost = "127.0.0.1", cameraHost = "127.0.0.1";
  int serverPort = 0, cameraPort = 0;
  int serverKeepAlive = 60, cameraKeepAlive = 60;
  std::string cameraId = "cam-test";
  std::string user = "admin", password = "secret";
  std::string extra{};  // more members, as JSON text: `"server_tls": true`
  int metricsPort = 0;        // 0: the key is left out
  std::string metricsHost{};  // empty: the key is left out
};
std::string loopbackConfig(const LoopbackConfig& c);

// A TCP port on 127.0.0.1 on which nothing listens.
int unusedLoopbackPort();

// The environment that runs the bridge on a wall clock set ahead to `then` (Unix seconds) for
// its whole process: tests/libvrqnd_clock_shift.so of the bridge's own build, preloaded. That is
// this build's, or the one $VRQND_CLOCK_SHIFT_LIBRARY names; empty when $VRQND_BRIDGE names
// another build's bridge and no library is named (kNoClockLibrary says why).
std::vector<std::pair<std::string, std::string>> clockAheadTo(long long then);
inline constexpr char kNoClockLibrary[] =
    "VRQND_BRIDGE names another build's bridge; VRQND_CLOCK_SHIFT_LIBRARY must name the clock "
    "library of that build (tests/libvrqnd_clock_shift.so)";

template <typename Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > until) return false;
    struct timespec ts {
      0, 10'000'000
    };
    nanosleep(&ts, nullptr);
  }
}

}  // namespace vrqnd::testing
