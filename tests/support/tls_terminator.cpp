/*
 * Runs stunnel4 as a child process, configured by files the constructor writes into a temporary
 * directory. The constructor returns once the child's log reports a successful configuration, and
 * the destructor terminates the child and waits for it, so the directory member goes away after
 * the process has ended. The log file carries what the child has to say, since its standard
 * streams lead to /dev/null.
 */
#include "support/tls_terminator.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/bridge_process.hpp"

namespace vrqnd::testing {

namespace fs = std::filesystem;

bool TlsTerminator::available() {
  static const bool found = std::system("command -v stunnel4 >/dev/null 2>&1") == 0;
  return found;
}

TlsTerminator::TlsTerminator(Options options) : dir_(folder_.path()) {
  // These stream temporaries are closed at the end of their statement, so the files are complete
  // on disk before the child is started.
  std::ofstream(dir_ + "/server.pem") << options.serverCert.certPem;
  std::ofstream(dir_ + "/server.key") << options.serverCert.keyPem;
  fs::permissions(dir_ + "/server.key", fs::perms::owner_read | fs::perms::owner_write);
  port_ = options.port != 0 ? options.port : unusedLoopbackPort();
  std::string config = fmt::format(
      "foreground = yes\n"
      "pid =\n"
      "debug = 5\n"
      "output = {0}/stunnel.log\n"
      "[bridge]\n"
      "accept = 127.0.0.1:{1}\n"
      "connect = 127.0.0.1:{2}\n"
      "cert = {0}/server.pem\n"
      "key = {0}/server.key\n",
      dir_, port_, options.backendPort);
  if (options.clientCa != nullptr) {
    std::ofstream(dir_ + "/clients.pem") << options.clientCa->certPem;
    config += fmt::format("CAfile = {}/clients.pem\nrequireCert = yes\nverifyChain = yes\n", dir_);
  }
  std::ofstream(dir_ + "/stunnel.conf") << config;

  const pid_t parent = getpid();
  pid_ = fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    // Ends with the test, however the test ends.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died between fork and prctl, no death signal would come any more; a changed
    // parent pid reveals that case.
    if (getppid() != parent) _exit(1);
    int devnull = open("/dev/null", O_RDWR);
    dup2(devnull, 0);
    dup2(devnull, 1);
    dup2(devnull, 2);
    // Inherited descriptors, such as the test's sockets, would otherwise stay open for as long as
    // the child runs.
    for (int i = 3; i < 1024; ++i) close(i);
    const std::string path = dir_ + "/stunnel.conf";
    execlp("stunnel4", "stunnel4", path.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  const bool listening = eventually(
      [&] { return log().find("Configuration successful") != std::string::npos; }, std::chrono::seconds(30));
  if (!listening) throw std::runtime_error("stunnel4 did not start: " + log());
}

TlsTerminator::~TlsTerminator() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
}

std::string TlsTerminator::log() const {
  std::ifstream in(dir_ + "/stunnel.log");
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace vrqnd::testing
