#pragma once

#include <sys/types.h>

#include <string>

#include "support/temp_dir.hpp"
#include "support/test_certs.hpp"

namespace vrqnd::testing {

// A real TLS terminator (stunnel4) on 127.0.0.1 in front of a plain loopback peer (the server
// or the camera): it takes TLS from the bridge and hands the plain bytes on. Its config and
// files live in a temporary directory; it runs in the foreground as our child, is stopped on
// destruction, and ends with the test process if that dies first.
class TlsTerminator {
 public:
  struct Options {
    int backendPort = 0;                 // the plain peer on 127.0.0.1
    TestCert serverCert;                 // what it presents
    const TestCert* clientCa = nullptr;  // set: it requires a client certificate this CA signed
    int port = 0;                        // where it listens on 127.0.0.1; 0: a port free now
  };

  // Whether stunnel4 is installed.
  static bool available();

  // Starts it and waits until it listens; throws if it does not.
  explicit TlsTerminator(Options options);
  ~TlsTerminator();
  TlsTerminator(const TlsTerminator&) = delete;
  TlsTerminator& operator=(const TlsTerminator&) = delete;

  int port() const { return port_; }
  std::string log() const;

 private:
  TempDir folder_{"vrqnd-stunnel"};  // removed once the terminator has ended
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace vrqnd::testing
