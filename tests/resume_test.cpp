/*
 * Pins down the timing rules for reconnecting to a camera and for logging its failures. The wait
 * is first tested as a pure function of attempt and jitter, then through a backoff object that
 * picks the attempt number from a sequence of session events. The log throttle is tested the same
 * way, with made-up clock readings passed in, so no test sleeps or depends on the real time.
 */
#include "camera/resume.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace vrqnd {
namespace {

using namespace std::chrono_literals;

// The wait is 1000 ms doubled per attempt, capped at 30000 ms, then scaled by 1 + 0.2 * jitter:
// attempt 3 with jitter 0.5 gives 8000 * 1.1 = 8800 ms. The cap comes before the jitter, which is
// why attempt 5 can reach 36000 ms. Attempt 1000 checks that the doubling can't overflow.
TEST(ResumeDelay, DoublesFromOneSecondUpToThirtyWithTwentyPercentJitter) {
  struct Case {
    unsigned attempt;
    double jitter;
    std::chrono::milliseconds want;
  } cases[] = {
      {0, 0.0, 1000ms},
      {1, 0.0, 2000ms},
      {2, 0.0, 4000ms},
      {3, 0.0, 8000ms},
      {4, 0.0, 16000ms},
      {5, 0.0, 30000ms},
      {6, 0.0, 30000ms},
      {1000, 0.0, 30000ms},
      {0, -1.0, 800ms},
      {0, 1.0, 1200ms},
      {5, -1.0, 24000ms},
      {5, 1.0, 36000ms},
      {3, 0.5, 8800ms},
      {4, -0.25, 15200ms},
      // Out-of-range jitter is held to the band.
      {0, 7.0, 1200ms},
      {0, -3.0, 800ms},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resumeDelay(c.attempt, c.jitter), c.want) << "attempt " << c.attempt << " jitter " << c.jitter;
  }
}

// The steps form one story and can't be reordered, since each expected wait depends on the events
// before it. A loss that follows kResumed continues the doubling unless media ran for 30 s; a loss
// without a kResumed before it, as in the last two rows, gets the first step again.
TEST(ResumeBackoff, StartsOverOnlyAfterASessionDeliveredMediaFor30Seconds) {
  enum class Event { kRestart, kResumed, kLost, kFailed };
  struct Step {
    const char* what;
    Event event;
    std::chrono::milliseconds media = 0ms;  // kLost: from PLAY to the last media
    std::chrono::milliseconds want = 0ms;   // kLost, kFailed: the wait before the next attempt
    double jitter = 0.0;
  } steps[] = {
      {"image", Event::kRestart},
      {"its session lost after 2 s", Event::kLost, 2s, 1000ms},
      {"attempt 1 plays", Event::kResumed},
      {"and is lost after 1 s: a failed attempt", Event::kLost, 1s, 2000ms},
      {"attempt 2 plays", Event::kResumed},
      {"and is lost before any media", Event::kLost, 0ms, 4000ms},
      {"attempt 3 fails", Event::kFailed, 0ms, 8000ms},
      {"attempt 4 fails", Event::kFailed, 0ms, 16000ms},
      {"attempt 5 plays", Event::kResumed},
      {"and is lost just short of 30 s", Event::kLost, 29999ms, 30000ms},
      {"attempt 6 plays", Event::kResumed},
      {"and is lost soon again: the longest wait stays", Event::kLost, 10s, 30000ms},
      {"attempt 7 plays", Event::kResumed},
      {"and holds for 30 s: the steps start over", Event::kLost, 30s, 1000ms},
      {"attempt 1 fails", Event::kFailed, 0ms, 2000ms},
      {"attempt 2 plays", Event::kResumed},
      {"and holds for an hour", Event::kLost, 1h, 1000ms},
      {"attempt 1 plays", Event::kResumed},
      {"and is lost at once, the jitter applied", Event::kLost, 0ms, 2400ms, 1.0},
      {"attempt 2 fails", Event::kFailed, 0ms, 3200ms, -1.0},
      {"close, then image", Event::kRestart},
      {"its session lost at once: the first step", Event::kLost, 0ms, 1000ms},
      {"image during the wait, its session lost at once", Event::kLost, 0ms, 1000ms},
  };
  // Lives outside the loop so that the attempt count carries over from step to step.
  ResumeBackoff backoff;
  // Any clock reading will do: only the time between PLAY and the last media counts.
  ResumeBackoff::Clock::time_point playing{};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    // Moves the clock between steps, so a result that leaned on absolute time or on the gap
    // between sessions would show up.
    playing += 7min;
    switch (s.event) {
      case Event::kRestart:
        backoff.Restart();
        break;
      case Event::kResumed:
        backoff.Resumed();
        break;
      case Event::kLost:
        EXPECT_EQ(backoff.Lost(playing, playing + s.media, s.jitter), s.want);
        break;
      case Event::kFailed:
        EXPECT_EQ(backoff.Failed(s.jitter), s.want);
        break;
    }
  }
}

// The period runs from the last line let through, and refused ones don't extend it: the refusals
// at 1 s and 299 s leave the first reason free again at 300 s. The second reason, let through at 2
// s, is still held at 301 s and free at 302 s.
TEST(LogThrottle, LetsTheSameReasonThroughOncePerPeriod) {
  const LogThrottle::Clock::time_point t0{};
  struct Step {
    const char* key;
    std::chrono::seconds at;
    bool allowed;
  } steps[] = {
      {"camera connect failed", 0s, true},
      {"camera connect failed", 1s, false},
      {"camera message receive failed", 2s, true},  // another reason is its own
      {"camera connect failed", 299s, false},
      {"camera connect failed", 300s, true},  // a whole period later
      {"camera connect failed", 301s, false},
      {"camera message receive failed", 301s, false},
      {"camera message receive failed", 302s, true},
  };
  LogThrottle throttle(5min);
  for (const auto& s : steps) {
    EXPECT_EQ(throttle.Allow(s.key, t0 + s.at), s.allowed) << s.key << " at " << s.at.count() << "s";
  }
}

TEST(LogThrottle, ForgetsTheOldestReasonWhenFull) {
  const LogThrottle::Clock::time_point t0{};
  // Room for two reasons, so the third has to push one out.
  LogThrottle throttle(5min, 2);
  EXPECT_TRUE(throttle.Allow("a", t0));
  EXPECT_TRUE(throttle.Allow("b", t0 + 1s));
  EXPECT_TRUE(throttle.Allow("c", t0 + 2s));  // "a" is forgotten to make room
  // Both refusals show that only "a" was dropped. It then passes at 4 s, far inside its five
  // minutes, because nothing remembers it any more.
  EXPECT_FALSE(throttle.Allow("b", t0 + 3s));
  EXPECT_FALSE(throttle.Allow("c", t0 + 3s));
  EXPECT_TRUE(throttle.Allow("a", t0 + 4s));
}

}  // namespace
}  // namespace vrqnd
