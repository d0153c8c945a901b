#pragma once

// When to try a lost camera session again, and how often to say that it failed. Pure: the
// caller brings the clock and the randomness.

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace vrqnd {

// The wait before resume attempt `attempt` (0 for the first after a loss): 1 s, doubling up to
// 30 s, stretched by `jitter` in [-1, 1] times 20 %, so a fleet whose cameras fell together
// does not come back in step.
std::chrono::milliseconds resumeDelay(unsigned attempt, double jitter);

// Which step of resumeDelay the next wait takes. A session that delivered media for kHeldFor
// went well, and the steps start over once it is lost; one lost sooner counts as one more failed
// attempt, so a camera that drops every session soon after PLAY is asked less and less often.
class ResumeBackoff {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::seconds kHeldFor{30};

  // Forwarding starts afresh: the first loss waits the first step.
  void Restart();
  // An attempt's session plays.
  void Resumed() { resumedPlaying_ = true; }
  // The session that began to play at `playing`, its last media at `lastMedia`, was lost: the
  // wait before the first attempt to resume it.
  std::chrono::milliseconds Lost(Clock::time_point playing, Clock::time_point lastMedia, double jitter);
  // An attempt failed: the wait before the next.
  std::chrono::milliseconds Failed(double jitter);

 private:
  unsigned failed_ = 0;          // attempts failed since a session last held
  bool resumedPlaying_ = false;  // the session playing now came from an attempt
};

// Lets a line with the same key through at most once per `every`; keeps the newest few keys.
class LogThrottle {
 public:
  using Clock = std::chrono::steady_clock;
  explicit LogThrottle(Clock::duration every, std::size_t keys = 16) : every_(every), keys_(keys) {}

  bool Allow(std::string_view key, Clock::time_point now);

 private:
  struct Seen {
    std::string key;
    Clock::time_point at;
  };
  Clock::duration every_;
  std::size_t keys_;
  std::vector<Seen> seen_;
};

}  // namespace vrqnd
