#include "camera/camera.hpp"

#include <gtest/gtest.h>

#include <asio.hpp>

#include "log.hpp"

namespace vrqnd {
namespace {

TEST(Camera, StopWithoutSessionDoesNothing) {
  asio::io_context io;
  Logger logger;
  Camera camera{io.get_executor()};
  camera.Init("127.0.0.1", 9, 60, "admin", "secret", &logger);
  camera.Stop();
  EXPECT_FALSE(camera.Playing());
  EXPECT_EQ(io.poll(), 0u);
}

}  // namespace
}  // namespace vrqnd
