#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  for (const auto& c : cases) EXPECT_EQ(escapeForLog(c.in), c.out);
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

TEST(LogRotation, DueBeforeALineWouldPassTheLimit) {
  struct Case {
    const char* name;
    std::uint64_t size;
    std::size_t line;
    bool due;
  } cases[] = {
      {"empty file", 0, 80, false},
      {"room left", 900, 80, false},
      {"exactly full after the line", 920, 80, false},
      {"one byte past", 921, 80, true},
      {"full already", 1000, 1, true},
      {"a line longer than the limit, empty file", 0, 5000, false},
      {"a line longer than the limit, after others", 10, 5000, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(logRotationDue(c.size, c.line, 1000), c.due);
  }
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    dir = std::filesystem::temp_directory_path() / (std::string("vrqnd-logfile-") + test->name());
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    path = (dir / "vr-qnd.log").string();
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  std::filesystem::path dir;
  std::string path;
};

TEST_F(LogFileTest, AppendsToWhatIsThere) {
  std::ofstream(path, std::ios::binary) << "earlier line\n";
  auto opened = LogFile::Open(path, 1000);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LogFile>>(opened)) << std::get<std::string>(opened);
  std::get<std::unique_ptr<LogFile>>(opened)->Write("next line\n");
  EXPECT_EQ(read(path), "earlier line\nnext line\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
}

TEST_F(LogFileTest, StartsAfreshBeforePassingTheLimitKeepingOneOldFile) {
  std::ofstream(path, std::ios::binary) << std::string(50, 'e') << "\n";  // 51 bytes from an earlier run
  auto opened = LogFile::Open(path, 100);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LogFile>>(opened)) << std::get<std::string>(opened);
  LogFile& file = *std::get<std::unique_ptr<LogFile>>(opened);
  const std::string a(39, 'a'), b(59, 'b'), c(29, 'c');
  file.Write(a + "\n");  // 91 bytes
  file.Write(b + "\n");  // would be 151: the file starts afresh
  EXPECT_EQ(read(path + ".1"), std::string(50, 'e') + "\n" + a + "\n");
  EXPECT_EQ(read(path), b + "\n");
  file.Write(c + "\n");  // 90
  file.Write(c + "\n");  // would be 120: again, and the first old file goes
  EXPECT_EQ(read(path + ".1"), b + "\n" + c + "\n");
  EXPECT_EQ(read(path), c + "\n");
}

TEST_F(LogFileTest, AFolderThatIsNotThereIsSaid) {
  auto opened = LogFile::Open((dir / "missing" / "vr-qnd.log").string(), 100);
  ASSERT_TRUE(std::holds_alternative<std::string>(opened));
  EXPECT_NE(std::get<std::string>(opened).find("vr-qnd.log: "), std::string::npos)
      << std::get<std::string>(opened);
}

TEST_F(LogFileTest, LoggerWritesItsLinesThere) {
  auto opened = LogFile::Open(path, 1 << 20);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LogFile>>(opened));
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    Logger logger(LogTarget{.out = out, .file = std::get<std::unique_ptr<LogFile>>(opened).get()});
    logger.Print("Varnel Quindel is running...");
  }
  const std::regex shape(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: \[VR-QND\] Varnel Quindel is running\.\.\.\n)");
  EXPECT_TRUE(std::regex_match(read(path), shape)) << read(path);
  EXPECT_EQ(std::ftell(out), 0);  // nothing went to the other stream
  std::fclose(out);
}

#if GTEST_HAS_DEATH_TEST && !defined(_WIN32)
TEST(LoggerFatal, HandsTheLineToItsTargetThenEndsWithStatusOne) {
  EXPECT_EXIT(
      {
        Logger logger(LogTarget{.out = stdout, .onFatal = [](std::string_view line) {
                                  std::fprintf(stderr, "told: <%.*s>", static_cast<int>(line.size()),
                                               line.data());
                                }});
        logger.Fatal("Fail to connect socket server");
      },
      ::testing::ExitedWithCode(1),
      R"(told: <[0-9/]+ [0-9:]+ log_test\.cpp:[0-9]+: \[VR-QND\] Fail to connect socket server>)");
}
#endif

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
