#include <gtest/gtest.h>

#include <asio.hpp>

#include "camera/camera.hpp"
#include "camera/digest.hpp"
#include "camera/hash.hpp"

namespace vrqnd {
namespace {

std::string repeat(std::string_view s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

struct Md5Case {
  std::string input;
  const char* hex;
  friend void PrintTo(const Md5Case& c, std::ostream* os) { *os << '"' << c.input.substr(0, 16) << '"'; }
};

class Md5 : public ::testing::TestWithParam<Md5Case> {};

TEST_P(Md5, MatchesTheRfc1321TestSuite) { EXPECT_EQ(md5Hex(GetParam().input), GetParam().hex); }

INSTANTIATE_TEST_SUITE_P(
    Rfc1321, Md5,
    ::testing::Values(Md5Case{"", "d41d8cd98f00b204e9800998ecf8427e"},
                      Md5Case{"a", "0cc175b9c0f1b6a831c399e269772661"},
                      Md5Case{"abc", "900150983cd24fb0d6963f7d28e17f72"},
                      Md5Case{"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
                      Md5Case{"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
                      Md5Case{"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
                              "d174ab98d277d9f5a5611c2c9f419d9f"},
                      Md5Case{repeat("1234567890", 8),
                              "57edf4a22be3c955ac49da2e2107b67a"}));

TEST(Digest, Rfc2069ExampleWithoutQop) {
  EXPECT_EQ(digestResponse("Mufasa", "testrealm@host.com", "CircleOfLife", "GET", "/dir/index.html",
                           "dcd98b7102dd2f0e8b11d0f600bfb0c093"),
            "1949323746fe6a43ef61f9606e7febea");
}

class CameraRecord : public ::testing::Test {
 protected:
  asio::io_context io;
  Logger logger;
  Camera camera{io.get_executor()};
};

TEST_F(CameraRecord, SettingsCarryBothUris) {
  const CameraSettings s = cameraSettings("192.0.2.10", 554, 60, "admin", "secret");
  EXPECT_EQ(s.biosUri, "rtsp://192.0.2.10:554");
  EXPECT_EQ(s.fullUri, "rtsp://192.0.2.10:554/cam/realmonitor?channel=1&subtype=0");
  camera.Init("192.0.2.10", 554, 60, "admin", "secret", &logger);
  EXPECT_FALSE(camera.Playing());
}

TEST_F(CameraRecord, Ipv6LiteralsAreBracketedInTheUris) {
  struct {
    const char *host, *bios;
  } cases[] = {
      {"::1", "rtsp://[::1]:8554"},
      {"2001:db8::7", "rtsp://[2001:db8::7]:8554"},
      {"fe80::1%eth0", "rtsp://[fe80::1%25eth0]:8554"},
      {"[::1]", "rtsp://[::1]:8554"},  // already a URI's form
      {"127.0.0.1", "rtsp://127.0.0.1:8554"},
      {"cam-7.example", "rtsp://cam-7.example:8554"},
  };
  for (const auto& c : cases) {
    const CameraSettings s = cameraSettings(c.host, 8554, 60, "admin", "secret");
    EXPECT_EQ(s.biosUri, c.bios) << c.host;
    EXPECT_EQ(s.fullUri, std::string(c.bios) + "/cam/realmonitor?channel=1&subtype=0") << c.host;
  }
  // The digest is over the URI the requests carry.
  camera.Init("::1", 554, 60, "admin", "secret", &logger);
  EXPECT_EQ(camera.calcAuth("r", "n", "OPTIONS"),
            md5Hex(md5Hex("admin:r:secret") + ":n:" + md5Hex("OPTIONS:rtsp://[::1]:554")));
}

TEST_F(CameraRecord, EmptyHostIsKept) {
  EXPECT_EQ(cameraSettings("", 0, 60, "admin", "").biosUri, "rtsp://:0");
}

TEST_F(CameraRecord, CalcAuthIsOverTheBaseUri) {
  // Computed independently: MD5(MD5(user:realm:pass):nonce:MD5("OPTIONS:rtsp://192.0.2.10:554")).
  camera.Init("192.0.2.10", 554, 60, "admin", "secret", &logger);
  const auto auth = camera.calcAuth("Login to 4K06A2BPAG00000", "0d4a6f7e1b2c3d4e5f60718293a4b5c6", "OPTIONS");
  EXPECT_EQ(auth, "72a5d18940fd3e9485d0903aeea2c646");
  EXPECT_EQ(md5Hex(""), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST_F(CameraRecord, StopWithoutSessionDoesNothing) {
  camera.Init("127.0.0.1", 9, 60, "admin", "secret", &logger);
  camera.Stop();
  EXPECT_FALSE(camera.Playing());
  EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace vrqnd

namespace vrqnd {
namespace {

TEST(Sha256, KnownDigests) {
  EXPECT_EQ(hexDigest(HashAlgorithm::kSha256, ""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hexDigest(HashAlgorithm::kSha256, "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace vrqnd
