/*
 * Checks the metrics text that renderMetrics builds from a Figures snapshot, a camera id and a
 * version. Expected fragments are searched for in the whole text, so the order of the series is
 * left open, and a count of lines then rules out extra ones. The camera id comes from outside the
 * renderer, so its escaping is tested both alone, through metricsLabelValue, and inside a full
 * rendering.
 */
#include "ops/metrics.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vrqnd {
namespace {

TEST(RenderMetrics, EverySeriesLabelledWithItsTypeAndValue) {
  const Figures figures{.framesForwarded = 1234,
                        .bytesForwarded = 1'700'000'000'000,
                        .sessionsResumed = 2,
                        .sessionUp = true,
                        .forwarding = true,
                        .framesWaiting = 17,
                        .lastFrameAgeSeconds = 0.25};

  const std::string text = renderMetrics(figures, "gate-north", "1.1.0");

  // Each entry holds a TYPE line and its sample together, so the two must be adjacent. The byte
  // count is past 32 bits and must be printed in full, without an exponent; the age has three
  // decimals.
  const char* const kExpected[] = {
      "# TYPE vrqnd_frames_forwarded_total counter\nvrqnd_frames_forwarded_total{camera_id=\"gate-north\"} "
      "1234\n",
      "# TYPE vrqnd_bytes_forwarded_total counter\n"
      "vrqnd_bytes_forwarded_total{camera_id=\"gate-north\"} 1700000000000\n",
      "# TYPE vrqnd_camera_sessions_resumed_total counter\n"
      "vrqnd_camera_sessions_resumed_total{camera_id=\"gate-north\"} 2\n",
      "# TYPE vrqnd_camera_session_up gauge\nvrqnd_camera_session_up{camera_id=\"gate-north\"} 1\n",
      "# TYPE vrqnd_forwarding gauge\nvrqnd_forwarding{camera_id=\"gate-north\"} 1\n",
      "# TYPE vrqnd_frames_waiting gauge\nvrqnd_frames_waiting{camera_id=\"gate-north\"} 17\n",
      "# TYPE vrqnd_last_frame_age_seconds gauge\nvrqnd_last_frame_age_seconds{camera_id=\"gate-north\"} "
      "0.250\n",
      "# TYPE vrqnd_info gauge\nvrqnd_info{camera_id=\"gate-north\",version=\"1.1.0\"} 1\n",
  };
  for (const char* expected : kExpected) EXPECT_NE(text.find(expected), std::string::npos) << expected;
  EXPECT_TRUE(text.ends_with("\n"));
  // One HELP and one TYPE per series, and each series once.
  std::size_t lines = 0;
  for (char c : text) lines += c == '\n' ? 1 : 0;
  // Eight series of three lines, HELP, TYPE and sample, make 24.
  EXPECT_EQ(lines, 3u * std::size(kExpected));
}

// A gauge that is off is still written, as 0, and does not drop out of the text.
TEST(RenderMetrics, StoppedGaugesReadZero) {
  const std::string text = renderMetrics(Figures{}, "c", "1");
  EXPECT_NE(text.find("vrqnd_camera_session_up{camera_id=\"c\"} 0\n"), std::string::npos);
  EXPECT_NE(text.find("vrqnd_forwarding{camera_id=\"c\"} 0\n"), std::string::npos);
}

// Quote, backslash and line feed are escaped; UTF-8 bytes pass through unchanged.
TEST(MetricsLabelValue, EscapesWhatWouldEndTheValueOrTheLine) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"gate-north", "gate-north"},   {"a\"b", "a\\\"b"}, {"a\\b", "a\\\\b"}, {"a\nb", "a\\nb"}, {"", ""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(metricsLabelValue(c.in), c.out) << c.in;
}

TEST(RenderMetrics, AHostileCameraIdCannotAddASeries) {
  const std::string text = renderMetrics(Figures{}, "x\"} 1\nvrqnd_fake{a=\"", "1");
  // The search starts with a line feed because the name itself still appears, harmlessly, inside
  // the label value; only a line beginning with it would be a new series.
  EXPECT_EQ(text.find("\nvrqnd_fake"), std::string::npos);
}

}  // namespace
}  // namespace vrqnd
