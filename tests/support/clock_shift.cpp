// A wall clock set ahead for a whole process, loaded first (LD_PRELOAD) with VRQND_CLOCK_SHIFT
// seconds to add: a test runs the real bridge in the future, past January 2038 say. Debian 12's
// preloadable fake clock has no 64-bit time entry points on 32-bit ARM, so it cannot reach a
// program built with a 64-bit time_t there.
//
// It answers every way a process reads the wall clock: the calls of this build's own time_t
// (the only ones on 64-bit targets) and, on 32-bit targets built with a 64-bit time_t, the old
// 32-bit calls that libraries built before it still make; those fail past 2038 exactly as the C
// library's own do (EOVERFLOW, or -1 from time()).
#include <linux/time_types.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <ctime>

namespace {

long long shiftSeconds() {
  static const long long shift = [] {
    const char* text = std::getenv("VRQND_CLOCK_SHIFT");
    return text != nullptr ? std::strtoll(text, nullptr, 10) : 0LL;
  }();
  return shift;
}

bool isWallClock(clockid_t id) { return id == CLOCK_REALTIME || id == CLOCK_REALTIME_COARSE; }

// The kernel's clock, with 64-bit seconds on every target, shifted when it is the wall clock.
int readClock(clockid_t id, __kernel_timespec* ts) {
#ifdef SYS_clock_gettime64
  const long rc = syscall(SYS_clock_gettime64, id, ts);
#else
  const long rc = syscall(SYS_clock_gettime, id, ts);
#endif
  if (rc != 0) return -1;
  if (isWallClock(id)) ts->tv_sec += shiftSeconds();
  return 0;
}

}  // namespace

extern "C" {

int clock_gettime(clockid_t id, struct timespec* ts) noexcept {
  __kernel_timespec now{};
  if (readClock(id, &now) != 0) return -1;
  ts->tv_sec = static_cast<time_t>(now.tv_sec);
  ts->tv_nsec = static_cast<long>(now.tv_nsec);
  return 0;
}

time_t time(time_t* out) noexcept {
  __kernel_timespec now{};
  readClock(CLOCK_REALTIME, &now);
  const auto seconds = static_cast<time_t>(now.tv_sec);
  if (out != nullptr) *out = seconds;
  return seconds;
}

int gettimeofday(struct timeval* tv, void* /*zone*/) noexcept {
  __kernel_timespec now{};
  if (readClock(CLOCK_REALTIME, &now) != 0) return -1;
  tv->tv_sec = static_cast<time_t>(now.tv_sec);
  tv->tv_usec = static_cast<suseconds_t>(now.tv_nsec / 1000);
  return 0;
}

}  // extern "C"

#if defined(__USE_TIME_BITS64) && __TIMESIZE == 32
// The 32-bit calls, by their own symbol names (this build's headers name the 64-bit ones so).
struct Timespec32 {
  std::int32_t tv_sec;
  std::int32_t tv_nsec;
};
struct Timeval32 {
  std::int32_t tv_sec;
  std::int32_t tv_usec;
};

namespace {
bool fits32(long long seconds) { return seconds >= INT32_MIN && seconds <= INT32_MAX; }
}  // namespace

extern "C" int clockGettime32(clockid_t id, Timespec32* ts) __asm__("clock_gettime");
extern "C" std::int32_t time32(std::int32_t* out) __asm__("time");
extern "C" int gettimeofday32(Timeval32* tv, void* zone) __asm__("gettimeofday");

int clockGettime32(clockid_t id, Timespec32* ts) {
  __kernel_timespec now{};
  if (readClock(id, &now) != 0) return -1;
  if (!fits32(now.tv_sec)) {
    errno = EOVERFLOW;
    return -1;
  }
  ts->tv_sec = static_cast<std::int32_t>(now.tv_sec);
  ts->tv_nsec = static_cast<std::int32_t>(now.tv_nsec);
  return 0;
}

std::int32_t time32(std::int32_t* out) {
  __kernel_timespec now{};
  readClock(CLOCK_REALTIME, &now);
  if (!fits32(now.tv_sec)) {
    errno = EOVERFLOW;
    return -1;
  }
  if (out != nullptr) *out = static_cast<std::int32_t>(now.tv_sec);
  return static_cast<std::int32_t>(now.tv_sec);
}

int gettimeofday32(Timeval32* tv, void* /*zone*/) {
  __kernel_timespec now{};
  if (readClock(CLOCK_REALTIME, &now) != 0) return -1;
  if (!fits32(now.tv_sec)) {
    errno = EOVERFLOW;
    return -1;
  }
  tv->tv_sec = static_cast<std::int32_t>(now.tv_sec);
  tv->tv_usec = static_cast<std::int32_t>(now.tv_nsec / 1000);
  return 0;
}
#endif
