#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"

namespace vrqnd {
namespace {

class LogFormat : public ::testing::Test {
 protected:
  void SetUp() override {
#ifdef _WIN32
    _putenv_s("TZ", "UTC");
    _tzset();
#else
    setenv("TZ", "UTC", 1);
    tzset();
#endif
  }
};

TEST_F(LogFormat, LineHasLocalTimeShortFileLineAndPrefix) {
  const auto where = std::source_location::current();
  const std::string line = formatLogLine("Varnel Quindel is running...", where, 1765000000);
  EXPECT_EQ(line, "2025/12/06 05:46:40 log_test.cpp:" + std::to_string(where.line()) +
                      ": [VR-QND] Varnel Quindel is running...\n");
}

TEST_F(LogFormat, LineFeedIsNotDoubled) {
  const auto where = std::source_location::current();
  const std::string line = formatLogLine("get rid of: 116\n", where, 0);
  EXPECT_EQ(line, "1970/01/01 00:00:00 log_test.cpp:" + std::to_string(where.line()) +
                      ": [VR-QND] get rid of: 116\n");
}

TEST(LogEscape, PeerBytesCannotBreakTheLine) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain text 123", "plain text 123"},
      {"a\nb", "a\\x0ab"},
      {"\r\n2026/01/01 00:00:00 main.cpp:1: [VR-QND] forged", "\\x0d\\x0a2026/01/01 00:00:00 main.cpp:1: [VR-QND] forged"},
      {std::string("\0\x1b[31m\x7f\xff", 8), "\\x00\\x1b[31m\\x7f\\xff"},
      {"back\\slash", "back\\x5cslash"},
  };
  for (const auto& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out) << "the row for " << c.out;
}

TEST(Logger, WholeLinesNeverInterleaveBetweenThreads) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    Logger logger(out);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&logger, t] {
        for (int i = 0; i < 500; ++i) logger.Print(std::string(200, static_cast<char>('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
  }
  std::rewind(out);
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: \[VR-QND\] (a{200}|b{200}|c{200}|d{200}))");
  char buf[512];
  int lines = 0;
  while (std::fgets(buf, sizeof buf, out) != nullptr) {
    std::string line(buf);
    ASSERT_EQ(line.back(), '\n');
    line.pop_back();
    EXPECT_TRUE(std::regex_match(line, shape)) << line;
    ++lines;
  }
  EXPECT_EQ(lines, 2000);
  std::fclose(out);
}

}  // namespace
}  // namespace vrqnd

// Last in the file: the #line below renames the file for everything after it. A compiler on
// Windows reports paths with backslashes, and the line still shows the base name alone.
namespace vrqnd {
namespace {

std::source_location windowsStyleLocation() {
#line 42 "C:\\vr-qnd\\src\\main.cpp"
  return std::source_location::current();
}

TEST(LogFormatPaths, BaseNameAfterBackslashes) {
  const std::source_location where = windowsStyleLocation();
  ASSERT_EQ(std::string_view(where.file_name()), "C:\\vr-qnd\\src\\main.cpp");
  EXPECT_EQ(formatLogLine("Fail to connect socket server", where, 0).substr(19),
            " main.cpp:42: [VR-QND] Fail to connect socket server\n");
}

}  // namespace
}  // namespace vrqnd
