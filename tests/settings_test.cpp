#include "camera/settings.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vrqnd {
namespace {

TEST(CameraSettings, ByHostAndPortTheBaseUriAndTheDefaultStreamUnderIt) {
  const struct {
    const char *host, *bios;
    std::int64_t port;
  } cases[] = {
      {"192.0.2.10", "rtsp://192.0.2.10:554", 554},
      {"::1", "rtsp://[::1]:8554", 8554},
      {"2001:db8::7", "rtsp://[2001:db8::7]:8554", 8554},
      {"fe80::1%eth0", "rtsp://[fe80::1%25eth0]:8554", 8554},
      {"[::1]", "rtsp://[::1]:8554", 8554},  // already a URI's form
      {"127.0.0.1", "rtsp://127.0.0.1:8554", 8554},
      {"cam-7.example", "rtsp://cam-7.example:8554", 8554},
      {"", "rtsp://:0", 0},  // kept as given: the connect says what is wrong
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    const CameraSettings s = cameraSettings(c.host, c.port, 60, "admin", "secret");
    EXPECT_EQ(s.biosUri, c.bios);
    EXPECT_EQ(s.fullUri, std::string(c.bios) + "/cam/realmonitor?channel=1&subtype=0");
  }
}

}  // namespace
}  // namespace vrqnd
