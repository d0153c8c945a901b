#include "camera/digest.hpp"

#include <gtest/gtest.h>

#include "camera/settings.hpp"

namespace vrqnd {
namespace {

// The original dialect's single response is the form without qop: the example of RFC 2069
// (and of RFC 2617, section 3.5, before qop) when the base URI is the example's.
TEST(CalcAuth, MatchesTheRfc2069Example) {
  CameraSettings settings = cameraSettings("192.0.2.10", 554, 60, "Mufasa", "CircleOfLife");
  settings.biosUri = "/dir/index.html";
  EXPECT_EQ(calcAuth(settings, "testrealm@host.com", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET"),
            "1949323746fe6a43ef61f9606e7febea");
}

// Over the base URI, whatever the method: computed independently (Python hashlib) as
// MD5(MD5(user:realm:pass):nonce:MD5(method:base URI)).
TEST(CalcAuth, IsOverTheBaseUriTheRequestsCarry) {
  const struct {
    const char *name, *host, *realm, *nonce, *expected;
  } cases[] = {
      {"IPv4", "192.0.2.10", "Login to 4K06A2BPAG00000", "0d4a6f7e1b2c3d4e5f60718293a4b5c6",
       "72a5d18940fd3e9485d0903aeea2c646"},
      // rtsp://[::1]:554, brackets and all.
      {"IPv6 in brackets", "::1", "r", "n", "a3177bb9209eaa4612ffccde16295293"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(calcAuth(cameraSettings(c.host, 554, 60, "admin", "secret"), c.realm, c.nonce, "OPTIONS"),
              c.expected);
  }
}

}  // namespace
}  // namespace vrqnd
