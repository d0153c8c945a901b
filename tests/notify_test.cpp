/*
 * Checks how notifySettings turns the service manager's variables, handed over as plain strings,
 * into an enabled flag and an optional watchdog period. Each table row becomes a test of its own,
 * and the expected results show two separate decisions: the socket alone settles the flag, while
 * the interval and the pid can only take the watchdog away.
 */
#include "ops/notify.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>

namespace vrqnd {
namespace {

using std::chrono::microseconds;

// Stands in for the process's own id, so the row with "4242" keeps its watchdog and the row with
// "4243" loses it.
constexpr long kPid = 4242;

// A nullptr string is an absent variable and "" one that is present but empty. GoogleTest finds
// PrintTo by argument lookup and prints the row's name instead of its raw bytes.
struct Case {
  const char* name;
  const char* socket;
  const char* usec;
  const char* pid;
  bool enabled;
  std::optional<microseconds> watchdog;
  friend void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }
};

// The period is half the interval in whole microseconds, 400001 giving 200000, held between 1000
// us and 24 hours. The 20-digit value still fits in 64 bits and so meets the upper bound, while
// the 23-digit one doesn't fit and yields no watchdog.
const Case kCases[] = {
    {"nothing_set", nullptr, nullptr, nullptr, false, std::nullopt},
    {"watchdog_without_socket_is_off", nullptr, "400000", nullptr, false, std::nullopt},
    {"empty_socket_is_off", "", "400000", nullptr, false, std::nullopt},
    {"socket_alone_notifies_without_watchdog", "/run/notify", nullptr, nullptr, true, std::nullopt},
    {"abstract_socket", "@notify", "400000", nullptr, true, microseconds(200000)},
    {"half_of_the_interval", "/run/notify", "30000000", nullptr, true, microseconds(15000000)},
    {"odd_interval_rounds_down", "/run/notify", "400001", nullptr, true, microseconds(200000)},
    {"own_pid", "/run/notify", "400000", "4242", true, microseconds(200000)},
    {"another_process_pid", "/run/notify", "400000", "4243", true, std::nullopt},
    {"invalid_pid", "/run/notify", "400000", "42x", true, std::nullopt},
    {"zero_interval_is_off", "/run/notify", "0", nullptr, true, std::nullopt},
    {"empty_interval_is_off", "/run/notify", "", nullptr, true, std::nullopt},
    {"negative_interval_is_off", "/run/notify", "-400000", nullptr, true, std::nullopt},
    {"signed_interval_is_off", "/run/notify", "+400000", nullptr, true, std::nullopt},
    {"trailing_text_is_off", "/run/notify", "400000us", nullptr, true, std::nullopt},
    {"leading_space_is_off", "/run/notify", " 400000", nullptr, true, std::nullopt},
    {"overflow_is_off", "/run/notify", "99999999999999999999999", nullptr, true, std::nullopt},
    {"tiny_interval_never_spins", "/run/notify", "1", nullptr, true, microseconds(1000)},
    {"huge_interval_pings_daily", "/run/notify", "18446744073709551615", nullptr, true,
     std::chrono::hours(24)},
};

class NotifySettingsTable : public ::testing::TestWithParam<Case> {};

TEST_P(NotifySettingsTable, FromTheProtocolVariables) {
  const Case& c = GetParam();
  const NotifySettings settings = notifySettings(c.socket, c.usec, c.pid, kPid);
  EXPECT_EQ(settings.enabled, c.enabled);
  EXPECT_EQ(settings.watchdog, c.watchdog);
}

// The names become part of the test names, so they must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, NotifySettingsTable, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vrqnd
