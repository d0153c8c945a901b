/*
 * Runs the bridge as a child process for the end-to-end tests and observes it from outside. The
 * constructor writes the config, forks and redirects the child's output into files in a temporary
 * directory; the log methods reread those files on each call. Memory, CPU and descriptor figures
 * come from /proc by process id, so they need a process that has not been reaped yet. Exit is
 * collected once by waitExit, whose stored status also tells the destructor whether there is still
 * a child to kill. The free functions at the end prepare a config, a port or an environment before
 * a start.
 */
#include "support/bridge_process.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#ifndef VRQND_BINARY
#error "VRQND_BINARY must name the bridge executable"
#endif
#ifndef VRQND_CLOCK_SHIFT_LIBRARY
#error "VRQND_CLOCK_SHIFT_LIBRARY must name the clock library"
#endif

#include <fmt/format.h>

namespace vrqnd::testing {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened reads as an empty string, so a log asked for before the child has
// created it is merely empty.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A "Name:   value kB" line of a /proc file.
long procField(const std::string& path, const char* field) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    // Matches the field only at the start of the line; strtol then skips the blanks and stops at
    // the unit, so "VmRSS:   5120 kB" gives 5120.
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  // Neither a missing file nor a missing field throws: both give -1, which callers must tell apart
  // from a real size.
  return -1;
}

long statusField(pid_t pid, const char* field) { return procField("/proc/" + std::to_string(pid) + "/status", field); }

}  // namespace

std::string BridgeProcess::defaultBinary() {
  const char* chosen = std::getenv("VRQND_BRIDGE");
  // Absolute: the bridge starts in a directory of its own.
  return chosen != nullptr && *chosen != '\0' ? fs::absolute(chosen).string() : VRQND_BINARY;
}

bool BridgeProcess::privateNetworkAvailable() {
  // The static runs the shell command once per test process; later calls reuse its answer.
  static const bool available = std::system("unshare --net true >/dev/null 2>&1") == 0;
  return available;
}

BridgeProcess::BridgeProcess(Options options) : dir_(folder_.path()) {
  // The temporary stream is closed at the end of this statement, so the text is on file before the
  // fork.
  if (options.config) std::ofstream(dir_ + "/config.json", std::ios::binary) << *options.config;
  if (options.privateNetwork && !privateNetworkAvailable()) {
    throw std::runtime_error("a private network namespace is not available");
  }
  const std::string logPath = dir_ + "/stderr.log";
  const std::string outPath = dir_ + "/stdout.log";
  std::vector<std::string> argv{options.binary};
  argv.insert(argv.end(), options.arguments.begin(), options.arguments.end());
  std::vector<char*> args;
  // These pointers lead into argv's own strings, so argv must not change between here and the
  // exec.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::string quoted;
  // Single quotes keep an argument with spaces in one piece when the shell of the private network
  // branch splits the command.
  for (const auto& a : options.arguments) quoted += " '" + a + "'";
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int fd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(fd, 2);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    // Drops the three descriptors just duplicated and those inherited from the test, so
    // openDescriptors counts what the bridge itself holds.
    for (int i = 3; i < 1024; ++i) close(i);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    // Must come before the loop below, or a test that names one of these variables would lose it
    // again.
    for (const char* name : {"NOTIFY_SOCKET", "WATCHDOG_USEC", "WATCHDOG_PID"}) unsetenv(name);
    for (const auto& [name, value] : options.environment) setenv(name.c_str(), value.c_str(), 1);
    if (options.privateNetwork) {
      // Only loopback exists in the namespace, so the built-in LAN defaults fail at once.
      const std::string script = "ip link set lo up && exec " + options.binary + quoted;
      // unshare, sh and the bridge replace one another by exec without a further fork, so pid_
      // stays the bridge's and signals and /proc reads reach it.
      execlp("unshare", "unshare", "--net", "sh", "-c", script.c_str(), static_cast<char*>(nullptr));
    } else {
      execv(options.binary.c_str(), args.data());
    }
    // Reached only when exec failed; waitExit then reports 127, or 126 if the directory could not
    // be entered. _exit skips the exit handlers copied from the test process.
    _exit(127);
  }
}

BridgeProcess::~BridgeProcess() {
  // Once status_ is set the child has been reaped and its number may belong to another process, so
  // it must not be signalled. Otherwise the wait ends the child before folder_ is removed.
  if (pid_ > 0 && !status_) {
    kill(pid_, SIGKILL);
    int st = 0;
    waitpid(pid_, &st, 0);
  }
}

std::optional<int> BridgeProcess::waitExit(std::chrono::milliseconds timeout) {
  // A child can be reaped only once, so the first result is kept for every later call.
  if (status_) return status_;
  eventually(
      [&] {
        int st = 0;
        if (waitpid(pid_, &st, WNOHANG) == pid_) {
          // Follows the shell's convention: exit code 3 gives 3, death by SIGKILL (9) gives 137.
          status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
          return true;
        }
        return false;
      },
      timeout);
  return status_;
}

// Even with a zero timeout eventually tries its predicate once, so this call may itself reap the
// child and store its status.
bool BridgeProcess::running() { return !waitExit(std::chrono::milliseconds(0)); }

std::string BridgeProcess::log() const { return readFile(dir_ + "/stderr.log"); }
std::string BridgeProcess::output() const { return readFile(dir_ + "/stdout.log"); }

std::vector<std::string> BridgeProcess::messages() const {
  std::vector<std::string> out;
  std::istringstream lines(log());
  for (std::string line; std::getline(lines, line);) {
    // The tag and its blank are 9 characters; a line without the tag is kept whole.
    const auto at = line.find("[VR-QND] ");
    out.push_back(at == std::string::npos ? line : line.substr(at + 9));
  }
  return out;
}

bool BridgeProcess::waitForLog(const std::string& needle, std::chrono::milliseconds timeout) const {
  return eventually([&] { return log().find(needle) != std::string::npos; }, timeout);
}

int BridgeProcess::countInLog(const std::string& needle) const {
  const std::string text = log();
  int n = 0;
  // Resumes after each match, so overlapping ones count once: "aa" occurs twice in "aaaa".
  for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
  return n;
}

int BridgeProcess::openDescriptors() const {
  int n = 0;
  std::error_code ec;
  // If the directory cannot be opened, ec is set, the loop is skipped and the count is 0.
  for (auto it = fs::directory_iterator("/proc/" + std::to_string(pid_) + "/fd", ec);
       !ec && it != fs::directory_iterator(); ++it) {
    ++n;
  }
  return n;
}

long BridgeProcess::residentKiB() const { return statusField(pid_, "VmRSS:"); }
long BridgeProcess::peakResidentKiB() const { return peakResidentKiBOf(pid_); }
double BridgeProcess::cpuSeconds() const { return cpuSecondsOf(pid_); }

std::string BridgeProcess::emulator() const {
  std::error_code ec;
  const std::string program =
      fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec).filename().string();
  return program.rfind("qemu-", 0) == 0 ? program : "";
}

long peakResidentKiBOf(pid_t pid) { return statusField(pid, "VmHWM:"); }

double cpuSecondsOf(pid_t pid) {
  // The scheduler's nanoseconds on a CPU, summed over the threads, where the kernel keeps them:
  // a frame at a camera's pace costs microseconds, far below the clock tick.
  const std::string proc = "/proc/" + std::to_string(pid);
  std::error_code ec;
  double ns = 0;
  // Tells "no schedstat could be read" from a true sum of zero; only the former falls through to
  // the clock ticks.
  bool counted = false;
  for (const auto& task : fs::directory_iterator(proc + "/task", ec)) {
    std::ifstream in(task.path() / "schedstat");
    double onCpu = 0;
    if (in >> onCpu) {
      ns += onCpu;
      counted = true;
    }
  }
  if (counted) return ns / 1e9;
  // Else fields 14 and 15 of /proc/PID/stat, counted after the command name in parentheses.
  const std::string text = readFile(proc + "/stat");
  // The command name may itself hold blanks or parentheses, so the last ")" ends it. Skipping it
  // and a blank lands on field 3, where the loop's count starts.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double utime = 0, stime = 0;
  for (int i = 3; fields >> f; ++i) {
    if (i == 14) utime = std::stod(f);
    if (i == 15) {
      stime = std::stod(f);
      break;
    }
  }
  // Both are in clock ticks: 150 + 50 at 100 ticks a second is 2 s.
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

void writeOutProgram(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;  // the run will say what is wrong with the path
  ::fsync(fd);
  ::close(fd);
}

// The kernel has already summed this file over all mappings, so the first matching line is the
// total.
long privateDirtyKiBOf(pid_t pid) { return procField("/proc/" + std::to_string(pid) + "/smaps_rollup", "Private_Dirty:"); }

// Doubled braces are fmt's escape for literal ones. Strings go in without JSON escaping, and extra
// follows a comma, so it must be members without surrounding braces.
std::string loopbackConfig(const LoopbackConfig& c) {
  std::string metrics;
  if (c.metricsPort != 0) metrics += fmt::format(R"(, "metrics_port": {})", c.metricsPort);
  if (!c.metricsHost.empty()) metrics += fmt::format(R"(, "metrics_host": "{}")", c.metricsHost);
  return fmt::format(
      R"({{"server_host": "{}", "server_port": {}, "camera_host": "{}", "camera_port": {}, )"
      R"("server_keep_alive": {}, "camera_keep_alive": {}, "camera_id": "{}", "camera_user": "{}", )"
      R"("camera_password": "{}"{}{}{}}})",
      c.serverHost, c.serverPort, c.cameraHost, c.cameraPort, c.serverKeepAlive, c.cameraKeepAlive,
      c.cameraId, c.user, c.password, metrics, c.extra.empty() ? "" : ", ", c.extra);
}

std::vector<std::pair<std::string, std::string>> clockAheadTo(long long then) {
  const char* chosen = std::getenv("VRQND_CLOCK_SHIFT_LIBRARY");
  std::string library;
  if (chosen != nullptr && *chosen != '\0') {
    library = fs::absolute(chosen).string();
  } else if (std::getenv("VRQND_BRIDGE") == nullptr) {
    library = VRQND_CLOCK_SHIFT_LIBRARY;
  } else {
    return {};
  }
  // The shift is relative to the moment of this call, so the bridge should be started soon after.
  const long long shift = then - static_cast<long long>(std::time(nullptr));
  return {{"LD_PRELOAD", library}, {"VRQND_CLOCK_SHIFT", std::to_string(shift)}};
}

int unusedLoopbackPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel pick a free one, which getsockname reads back. The socket never listens
  // and is closed, so nothing reserves the number afterwards.
  addr.sin_port = 0;
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

}  // namespace vrqnd::testing
