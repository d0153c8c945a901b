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
