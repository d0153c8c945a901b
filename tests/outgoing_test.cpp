#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "server/event_codec.hpp"
#include "server/outgoing.hpp"

namespace vrqnd {
namespace {

std::string flatten(const std::vector<asio::const_buffer>& buffers) {
  std::string out;
  for (const auto& b : buffers) out.append(static_cast<const char*>(b.data()), b.size());
  return out;
}

Frame frameOf(std::string_view s) {
  return Frame({reinterpret_cast<const std::uint8_t*>(s.data()), s.size()});
}

const std::string kFirst{'$', 0, 0, 3, 'a', 'b', 'c'};
const std::string kSecond{'$', 1, 0, 0};

TEST(OutgoingQueue, GatherIsTheMessagesWholeAndInOrder) {
  OutgoingQueue q;
  q.Push("image", frameOf(kFirst));
  q.Push("pin", "1765000000");
  q.Push("image", frameOf(kSecond));
  q.Push("camera-id", "");
  const std::string expected = encodeEvent("image", kFirst) + encodeEvent("pin", "1765000000") +
                               encodeEvent("image", kSecond) + encodeEvent("camera-id", "");
  EXPECT_EQ(q.Bytes(), expected.size());

  std::vector<asio::const_buffer> buffers;
  EXPECT_EQ(q.Gather(buffers, 64, 1 << 20), 4u);
  EXPECT_EQ(flatten(buffers), expected);
}

TEST(OutgoingQueue, BatchesStopAtTheLimitsAndPopKeepsTheRest) {
  OutgoingQueue q;
  for (char c = '0'; c <= '9'; ++c) q.Push(std::string{'n', c}, std::string(100, 'x'));
  std::vector<asio::const_buffer> buffers;
  EXPECT_EQ(q.Gather(buffers, 3, 1 << 20), 3u);
  buffers.clear();
  EXPECT_EQ(q.Gather(buffers, 64, 250), 3u);  // stops once 250 bytes are reached
  q.Pop(3);
  EXPECT_EQ(q.Size(), 7u);
  buffers.clear();
  q.Gather(buffers, 1, 1 << 20);
  EXPECT_EQ(flatten(buffers), encodeEvent("n3", std::string(100, 'x')));
  q.Pop(7);
  EXPECT_TRUE(q.Empty());
  EXPECT_EQ(q.Bytes(), 0u);
}

TEST(OutgoingQueue, NameAtFindsTheMessageAWriteFailedIn) {
  OutgoingQueue q;
  q.Push("image", std::string(10, 'x'));  // 15 + 10 + 7 = 32 bytes
  q.Push("pin", "1");                     // 13 + 1 + 7 = 21 bytes
  EXPECT_EQ(q.NameAt(0), "image");
  EXPECT_EQ(q.NameAt(31), "image");
  EXPECT_EQ(q.NameAt(32), "pin");
  EXPECT_EQ(q.NameAt(1000), "pin");
}

}  // namespace
}  // namespace vrqnd

namespace vrqnd {
namespace {

// The writer holds the gathered buffers while its write is in flight and more messages
// arrive; those buffers must stay valid however the queue grows.
TEST(OutgoingQueue, GatheredBuffersSurviveLaterPushes) {
  OutgoingQueue q;
  std::string expected;
  for (int i = 0; i < 40; ++i) {
    const std::string data = std::to_string(1765000000 + i);
    q.Push("pin", data);
    q.Push("image", frameOf(kFirst));
    expected += encodeEvent("pin", data) + encodeEvent("image", kFirst);
  }
  std::vector<asio::const_buffer> inFlight;
  ASSERT_EQ(q.Gather(inFlight, 256, 1 << 20), 80u);
  for (int i = 0; i < 1000; ++i) q.Push("camera-id", "cam");
  EXPECT_EQ(flatten(inFlight), expected);
}

}  // namespace
}  // namespace vrqnd

namespace vrqnd {
namespace {

// A write takes only a few dozen buffers: however the messages are sized, the gathered
// bytes are exactly the messages, whole and in order, in few buffers.
TEST(OutgoingQueue, MixedSizesGatherIntoFewBuffers) {
  OutgoingQueue q;
  std::vector<std::string> encoded;
  for (int i = 0; i < 600; ++i) {
    std::string body(i % 50 == 0 ? 20000 : 200 + i % 7, static_cast<char>('a' + i % 26));
    body[0] = '$';
    q.Push("image", frameOf(body));
    encoded.push_back(encodeEvent("image", body));
  }
  std::size_t done = 0;
  while (!q.Empty()) {
    std::vector<asio::const_buffer> buffers;
    const std::size_t n = q.Gather(buffers, 256, 1 << 20);
    ASSERT_GT(n, 0u);
    EXPECT_LE(buffers.size(), 64u);
    std::string expected;
    for (std::size_t i = done; i < done + n; ++i) expected += encoded[i];
    ASSERT_EQ(flatten(buffers), expected) << "batch starting at " << done;
    q.Pop(n);
    done += n;
  }
  EXPECT_EQ(done, encoded.size());
}

}  // namespace
}  // namespace vrqnd
