#include "camera/resume.hpp"

#include <algorithm>
#include <cmath>

namespace vrqnd {

namespace {
constexpr std::chrono::milliseconds kFirstDelay{1000};
constexpr std::chrono::milliseconds kLongestDelay{30000};
constexpr double kJitter = 0.2;
}  // namespace

std::chrono::milliseconds resumeDelay(unsigned attempt, double jitter) {
  auto base = kLongestDelay;
  // Testing the attempt first keeps the shift small: attempt 4 gives 16 s, and from 5 on 32 s
  // would exceed the limit anyway.
  if (attempt < 5) base = std::min<std::chrono::milliseconds>(kFirstDelay * (1 << attempt), kLongestDelay);
  jitter = std::clamp(jitter, -1.0, 1.0);
  return std::chrono::milliseconds(
      std::llround(static_cast<double>(base.count()) * (1.0 + kJitter * jitter)));
}

void ResumeBackoff::Restart() {
  failed_ = 0;
  resumedPlaying_ = false;
}

std::chrono::milliseconds ResumeBackoff::Lost(Clock::time_point playing, Clock::time_point lastMedia,
                                              double jitter) {
  if (lastMedia - playing >= kHeldFor) {
    failed_ = 0;
  } else if (resumedPlaying_) {
    ++failed_;
  }
  resumedPlaying_ = false;
  return resumeDelay(failed_, jitter);
}

std::chrono::milliseconds ResumeBackoff::Failed(double jitter) { return resumeDelay(++failed_, jitter); }

bool LogThrottle::Allow(std::string_view key, Clock::time_point now) {
  auto it = std::find_if(seen_.begin(), seen_.end(), [&](const Seen& s) { return s.key == key; });
  if (it != seen_.end()) {
    // A refused line leaves the time untouched, so a steady stream still passes once per interval.
    if (now - it->at < every_) return false;
    it->at = now;
    return true;
  }
  if (seen_.size() >= keys_) {
    // Forget the key heard from longest ago.
    seen_.erase(std::min_element(seen_.begin(), seen_.end(),
                                 [](const Seen& a, const Seen& b) { return a.at < b.at; }));
  }
  seen_.push_back({std::string(key), now});
  return true;
}

}  // namespace vrqnd
