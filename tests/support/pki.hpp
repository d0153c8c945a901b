#pragma once

#include "support/test_certs.hpp"

namespace vrqnd::testing {

// The certificates the TLS tests share, made once per test program: a CA and what it signed
// for the server and the camera on localhost and 127.0.0.1, a client certificate, a second CA
// and a client of its own, self-signed certificates as cameras ship them (a common name and no
// address), and one for a name that is not the camera's.
struct Pki {
  TestCA ca{"vr-qnd test CA"};
  TestCA otherCa{"vr-qnd other CA"};
  TestCert server = ca.issue({.commonName = "test server", .names = {"localhost", "127.0.0.1"}});
  TestCert client = ca.issue({.commonName = "bridge", .names = {}, .use = CertUse::kClient});
  TestCert otherClient = otherCa.issue({.commonName = "stranger", .names = {}, .use = CertUse::kClient});
  TestCert signedCamera = ca.issue({.commonName = "camera", .names = {"localhost", "127.0.0.1"}});
  TestCert selfSignedCamera = selfSigned({.commonName = "IPC", .names = {}});
  TestCert otherSelfSigned = selfSigned({.commonName = "IPC", .names = {}});
  TestCert otherName = ca.issue({.commonName = "elsewhere", .names = {"cam.example"}});
};

const Pki& pki();

}  // namespace vrqnd::testing
