/*
 * Pins the exact wording and figures of the two status texts: one built from totals over a period,
 * the other from the same counts as a rate. Each test feeds known frame sizes into a counter and
 * compares whole strings.
 */
#include "ops/status.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace vrqnd {
namespace {

TEST(StatusLine, SaysWhatFlowedSinceTheLastOne) {
  ForwardCounts counts;
  counts.Add(1404);
  counts.Add(4);
  counts.Add(65539);
  // The counter adds one frame per call and sums the sizes: 1404 + 4 + 65539 = 66947 bytes. The
  // third size exceeds 65535, so a 16-bit sum or size would show.
  EXPECT_EQ(statusLine(counts, 2, 17, std::chrono::minutes(5)),
            "forwarded in the last 300s: 3 frames, 66947 bytes; camera sessions resumed: 2; "
            "frames waiting for the server: 17");
  EXPECT_EQ(statusLine({}, 0, 0, std::chrono::minutes(5)),
            "forwarded in the last 300s: 0 frames, 0 bytes; camera sessions resumed: 0; "
            "frames waiting for the server: 0");
}

TEST(NotifyStatus, TheStatusLinesFiguresAsARate) {
  ForwardCounts counts;
  // 2001 frames make the rounding visible: over 5 s 400.2, over 5.5 s 363.81..., printed as 363.8.
  // A zero period must print 0.0 rather than divide.
  for (int i = 0; i < 2001; ++i) counts.Add(1200);
  const struct {
    bool forwarding;
    ForwardCounts counts;
    std::chrono::milliseconds period;
    std::uint64_t resumed;
    std::size_t waiting;
    const char* text;
  } cases[] = {
      {true, counts, std::chrono::seconds(5), 3, 12,
       "forwarding: 400.2 frames/s; camera sessions resumed: 3; frames waiting for the server: 12"},
      {true, counts, std::chrono::milliseconds(5500), 0, 0,
       "forwarding: 363.8 frames/s; camera sessions resumed: 0; frames waiting for the server: 0"},
      {false,
       {},
       std::chrono::seconds(5),
       1,
       0,
       "not forwarding: 0.0 frames/s; camera sessions resumed: 1; frames waiting for the server: 0"},
      {true, counts, std::chrono::milliseconds(0), 0, 0,
       "forwarding: 0.0 frames/s; camera sessions resumed: 0; frames waiting for the server: 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(notifyStatus(c.forwarding, c.counts, c.period, c.resumed, c.waiting), c.text);
  }
}

}  // namespace
}  // namespace vrqnd
