/*
 * Checks the logger from the text of one line up to its files. Formatting, escaping and the
 * rotation rule are tried as plain functions, while LogFile and Logger write to temporary files
 * that are read back. The LineLimiter tests run on made-up times: small builders put together
 * lists of steps, and play() carries them out on a fresh limiter, so ten seconds pass without
 * waiting. The Logger tests after them drive the same limits through a clock variable. The last
 * test sits below a changed file name and line number, so new tests belong above it.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log.hpp"
#include "support/temp_dir.hpp"

namespace vrqnd {
namespace {

// Log lines show local time, so the zone is set to UTC: only then does 1765000000 read 05:46:40 on
// any machine. tzset() makes the C library take up the new TZ. The setting belongs to the whole
// process and is not put back here.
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
  // Taken once and passed in, so the expected line number follows the code when lines are added
  // above.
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

// The backslash is escaped too, so an escape in the log cannot be confused with the same
// characters sent as text. Left raw, the CR and LF in the row with the forged date would start a
// line that looks genuine. The row that begins with NUL gives its length, 8, because the literal
// would otherwise end at once.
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
        // Each thread writes 200 copies of its own letter, so a line pieced together from two
        // threads mixes letters or has the wrong length and fails the pattern below.
        for (int i = 0; i < 500; ++i) logger.Print(std::string(200, static_cast<char>('a' + t)));
      });
    }
    for (auto& th : threads) th.join();
  }
  std::rewind(out);
  const std::regex shape(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: \[VR-QND\] (a{200}|b{200}|c{200}|d{200}))");
  // A line here is about 250 bytes, so fgets returns it whole; one that did not fit would fail the
  // check for its line feed.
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

// A line may fill the file to exactly the limit: 920 + 80 is 1000 and fits, 921 + 80 does not. An
// empty file is not due even for a line of 5000, since starting afresh would gain no room.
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
  // Binary mode shows the bytes as they are on disk, without line end translation on Windows.
  static std::string read(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  }

  const testing::TempDir dir{"vrqnd-logfile"};
  // Built from dir, so it must stay declared after it: members are initialised in order of
  // declaration.
  const std::string path = dir.path("vr-qnd.log");
};

TEST_F(LogFileTest, AppendsToWhatIsThere) {
  dir.write("vr-qnd.log", "earlier line\n");
  auto opened = LogFile::Open(path, 1000);
  ASSERT_TRUE(std::holds_alternative<std::unique_ptr<LogFile>>(opened)) << std::get<std::string>(opened);
  std::get<std::unique_ptr<LogFile>>(opened)->Write("next line\n");
  // Read while the LogFile is still open, so Write() must have passed its bytes on before
  // returning.
  EXPECT_EQ(read(path), "earlier line\nnext line\n");
  EXPECT_FALSE(std::filesystem::exists(path + ".1"));
}

TEST_F(LogFileTest, StartsAfreshBeforePassingTheLimitKeepingOneOldFile) {
  dir.write("vr-qnd.log", std::string(50, 'e') + "\n");  // 51 bytes from an earlier run
  // The 51 bytes already there count towards the limit of 100. Counted from zero, the first two
  // lines would make 40 + 60, exactly 100, and the file would not start afresh.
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
  auto opened = LogFile::Open(dir.path("missing/vr-qnd.log"), 100);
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
    // The target holds a raw pointer while opened keeps the file, so the logger is confined to an
    // inner scope and goes first.
    Logger logger(LogTarget{.out = out, .file = std::get<std::unique_ptr<LogFile>>(opened).get()});
    logger.Print("Varnel Quindel is running...");
  }
  const std::regex shape(
      R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} log_test\.cpp:\d+: \[VR-QND\] Varnel Quindel is running\.\.\.\n)");
  EXPECT_TRUE(std::regex_match(read(path), shape)) << read(path);
  EXPECT_EQ(std::ftell(out), 0);  // nothing went to the other stream
  std::fclose(out);
}

// A fatal line is written at once; its target hears of it only as the process ends (FatalEnd),
// and only of the first one; the logger itself ends nothing.
TEST(LoggerFatal, HandsTheFirstFatalLineToItsTargetAtTheEnd) {
  std::vector<std::string> told;
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  Logger logger(LogTarget{.out = out, .onFatal = [&](std::string_view line) { told.emplace_back(line); }});
  // A call before anything fatal must not use up the one telling: the later FatalEnd() still has
  // to deliver the first line.
  logger.FatalEnd();
  EXPECT_TRUE(told.empty()) << "no fatal line, nothing to tell";

  logger.Fatal(LogLine("Fail to connect socket server"));
  logger.Fatal(LogLine("a second one"));
  EXPECT_TRUE(told.empty()) << "told before the end";
  logger.FatalEnd();

  ASSERT_EQ(told.size(), 1u);
  EXPECT_TRUE(std::regex_match(
      told[0],
      std::regex(R"([0-9/]+ [0-9:]+ log_test\.cpp:[0-9]+: \[VR-QND\] Fail to connect socket server)")))
      << told[0];
  std::rewind(out);
  std::string written(4096, '\0');
  written.resize(std::fread(written.data(), 1, written.size(), out));
  EXPECT_TRUE(written.starts_with(told[0] + "\n")) << written;  // as it was written
  EXPECT_NE(written.find("] a second one\n"), std::string::npos) << written;
  std::fclose(out);
}

// One step of a limiter's life: a line of `kind` at `atMs` (written or left out), or, with an
// empty kind, a look at the reports due then, or (with `asksNext`) at when the next one is due.
struct LimiterStep {
  int atMs;
  std::string kind;
  bool written = false;
  std::vector<LineLimiter::Report> due{};
  bool asksNext = false;
  std::optional<int> nextMs{};
};

struct LimiterCase {
  std::string name;
  std::vector<LimiterStep> steps;
};

// `n` lines of `kind`, `everyMs` apart from `fromMs`, written or left out as `written` says.
std::vector<LimiterStep> lines(int n, const std::string& kind, int fromMs, int everyMs, bool written) {
  std::vector<LimiterStep> out;
  // Ten lines from 0, 100 apart, fall at 0 to 900 ms; with 0 apart they share one instant.
  for (int i = 0; i < n; ++i) out.push_back({fromMs + i * everyMs, kind, written});
  return out;
}

LimiterCase joined(std::string name, std::vector<std::vector<LimiterStep>> parts) {
  LimiterCase c{std::move(name), {}};
  for (auto& part : parts) c.steps.insert(c.steps.end(), part.begin(), part.end());
  return c;
}

LimiterStep due(int atMs, std::vector<LineLimiter::Report> reports) {
  return {atMs, "", false, std::move(reports)};
}

LimiterStep next(int atMs, std::optional<int> dueMs) { return {atMs, "", false, {}, true, dueMs}; }

// Time reaches the limiter as arguments counted from t0, and each call gets a new limiter, so rows
// cannot affect one another.
void play(const LimiterCase& c) {
  LineLimiter limiter;
  const LineLimiter::Clock::time_point t0{};
  for (std::size_t i = 0; i < c.steps.size(); ++i) {
    const LimiterStep& step = c.steps[i];
    SCOPED_TRACE("step " + std::to_string(i) + " at " + std::to_string(step.atMs) + " ms");
    const auto now = t0 + std::chrono::milliseconds(step.atMs);
    // Asked first, because a next() step has an empty kind as well and would otherwise be taken
    // for a look at the reports.
    if (step.asksNext) {
      std::optional<LineLimiter::Clock::time_point> expected;
      if (step.nextMs) expected = t0 + std::chrono::milliseconds(*step.nextMs);
      EXPECT_EQ(limiter.NextReport(), expected);
    } else if (step.kind.empty()) {
      EXPECT_EQ(limiter.Due(now), step.due);
    } else {
      EXPECT_EQ(limiter.Admit(step.kind, now), step.written);
    }
  }
}

// A written line holds its place for 1000 ms: an eleventh is refused at 999 and let in at 1000.
// After lines at 0 to 900, the one at 1000 takes the place of the first, so 1050 is refused and
// 1100 let in. Lines left out take no place, or a flood would shut its kind out for good. A report
// falls due 10,000 ms after the first line left out: for the flood at 100 + 10,000, counting 90 +
// 1 = 91 lines.
TEST(LineLimiter, WritesTenLinesOfAKindInAnySecondAndReportsTheRestEveryTenSeconds) {
  const std::string junk = "get rid of", event = "unrecognized event";
  const LimiterCase cases[] = {
      joined("ten_at_once_then_the_eleventh_left_out",
             {lines(10, junk, 0, 0, true), lines(1, junk, 0, 0, false)}),
      joined("the_window_is_one_second_exactly",
             {lines(10, junk, 0, 0, true), lines(1, junk, 999, 0, false), lines(1, junk, 1000, 0, true)}),
      joined("the_window_slides_with_each_line",
             {lines(10, junk, 0, 100, true), lines(1, junk, 1000, 0, true), lines(1, junk, 1050, 0, false),
              lines(1, junk, 1100, 0, true)}),
      joined("ten_a_second_go_on_for_ever", {lines(100, junk, 0, 100, true)}),
      joined("kinds_have_their_own_share", {lines(10, junk, 0, 0, true), lines(1, junk, 0, 0, false),
                                            lines(10, event, 0, 0, true), lines(1, event, 0, 0, false)}),
      joined("nothing_left_out_nothing_reported", {lines(10, junk, 0, 0, true), {due(60000, {})}}),
      joined("the_report_comes_ten_seconds_after_the_first_line_left_out", {lines(10, junk, 0, 0, true),
                                                                            lines(5, junk, 500, 100, false),
                                                                            {due(10499, {})},
                                                                            {due(10500, {{junk, 5}})},
                                                                            {due(60000, {})}}),
      joined("a_flood_is_reported_every_ten_seconds_with_its_ten_lines_a_second_between",
             // 100 lines a second: 10 written, 90 left out, each second.
             {lines(10, junk, 0, 10, true),
              lines(90, junk, 100, 10, false),
              {due(1000, {})},
              lines(10, junk, 1000, 10, true),
              lines(1, junk, 1095, 0, false),
              {due(10100, {{junk, 91}})},
              // After a report the next line left out begins the next period.
              lines(10, junk, 10100, 0, true),
              lines(1, junk, 10100, 0, false),
              {due(20099, {})},
              {due(20100, {{junk, 1}})}}),
      joined("reports_in_the_order_their_kinds_began_to_leave_lines_out",
             {lines(10, event, 0, 0, true),
              lines(10, junk, 0, 0, true),
              lines(2, junk, 100, 0, false),
              lines(3, event, 200, 0, false),
              {due(9000, {})},
              {due(10200, {{junk, 2}, {event, 3}})}}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(c);
  }
}

// The loop sleeps until NextReport(): nothing is due while nothing is left out, however many
// lines are written, and a line left out is still reported when its time comes.
TEST(LineLimiter, NextReportIsDueOnlyWhileLinesAreLeftOut) {
  const std::string junk = "get rid of", event = "unrecognized event";
  // A line left out at 500 sets the time to 10500, and later ones do not push it back. With two
  // kinds the earlier time wins, 10200 before 10300, and the other remains once the first is
  // reported. Due() clears what it returns, so the next period starts with a new line left out:
  // 10001 gives 20001.
  const LimiterCase cases[] = {
      joined("nothing_at_start", {{next(0, std::nullopt)}}),
      joined("lines_written_wake_nothing", {lines(100, junk, 0, 100, true),
                                            {next(10000, std::nullopt)},
                                            {due(60000, {})},
                                            {next(60000, std::nullopt)}}),
      joined("the_first_line_left_out_sets_it_ten_seconds_on",
             {lines(10, junk, 0, 0, true), lines(1, junk, 500, 0, false), {next(500, 10500)}}),
      joined("more_lines_left_out_keep_it", {lines(10, junk, 0, 0, true),
                                             lines(1, junk, 500, 0, false),
                                             lines(5, junk, 600, 50, false),
                                             {next(1000, 10500)}}),
      joined("reported_then_nothing_again", {lines(10, junk, 0, 0, true),
                                             lines(3, junk, 500, 0, false),
                                             {due(10499, {})},
                                             {next(10499, 10500)},
                                             {due(10500, {{junk, 3}})},
                                             {next(10500, std::nullopt)}}),
      joined("the_earliest_of_two_kinds", {lines(10, event, 0, 0, true),
                                           lines(10, junk, 0, 0, true),
                                           lines(1, junk, 200, 0, false),
                                           lines(1, event, 300, 0, false),
                                           {next(300, 10200)},
                                           {due(10200, {{junk, 1}})},
                                           {next(10200, 10300)},
                                           {due(10300, {{event, 1}})},
                                           {next(10300, std::nullopt)}}),
      joined("a_line_left_out_after_a_report_begins_the_next", {lines(10, junk, 0, 0, true),
                                                                lines(1, junk, 0, 0, false),
                                                                {due(10000, {{junk, 1}})},
                                                                {next(10000, std::nullopt)},
                                                                lines(10, junk, 10000, 0, true),
                                                                lines(1, junk, 10001, 0, false),
                                                                {next(10001, 20001)}}),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    play(c);
  }
}

TEST(LineLimiter, ReportLineSaysHowManyOfWhichKind) {
  EXPECT_EQ(LineLimiter::ReportLine({"get rid of", 2699990}),
            "left out 2699990 \"get rid of\" lines in the last 10s");
  EXPECT_EQ(LineLimiter::ReportLine({"unrecognized event", 1}),
            "left out 1 \"unrecognized event\" line in the last 10s");
}

// The logger's lines, read back without their date and time.
std::vector<std::string> linesOf(std::FILE* out) {
  // Date, time and the spaces after them take 20 characters; substr would throw on a shorter line.
  // Reading on to the end of the file is what lets a logger write to the same stream again
  // afterwards.
  std::fflush(out);
  std::rewind(out);
  std::vector<std::string> got;
  char buf[512];
  while (std::fgets(buf, sizeof buf, out) != nullptr) got.emplace_back(std::string(buf).substr(20));
  return got;
}

TEST(Logger, LimitedLinesKeepTheirTextAndTheReportComesFromTheirStatement) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  LineLimiter::Clock::time_point now{};
  // The clock reads now by reference, so moving the variable moves the limiter's time.
  Logger logger(out, [&now] { return now; });
  int line = 0;
  const auto junk = [&](int skipped) {
    // The Limited() call must stay on the line right after this one, or the expected line number
    // is wrong. The kind is the fixed first argument, so texts with different numbers share one
    // allowance.
    line = __LINE__ + 1;
    logger.Limited("get rid of", "get rid of: " + std::to_string(skipped) + "\n");
  };
  // All at one instant: 0 to 9 are written and the other 990 left out, with the report due ten
  // seconds on.
  for (int i = 0; i < 1000; ++i) junk(i);
  const auto plain = std::source_location::current();
  logger.Print("plain lines are not limited", plain);
  // Nothing may be written at 9 seconds. At 10 the report comes, and the call after it finds
  // nothing left to tell.
  now += std::chrono::seconds(9);
  logger.ReportLeftOut();
  now += std::chrono::seconds(1);
  logger.ReportLeftOut();
  logger.ReportLeftOut();
  now += std::chrono::seconds(1);
  junk(7);

  const std::string at = "log_test.cpp:" + std::to_string(line) + ": [VR-QND] ";
  std::vector<std::string> expected;
  for (int i = 0; i < 10; ++i) expected.push_back(at + "get rid of: " + std::to_string(i) + "\n");
  expected.push_back("log_test.cpp:" + std::to_string(plain.line()) +
                     ": [VR-QND] plain lines are not limited\n");
  // The report carries the place of the Limited() statement, not that of ReportLeftOut().
  expected.push_back(at + "left out 990 \"get rid of\" lines in the last 10s\n");
  expected.push_back(at + "get rid of: 7\n");
  EXPECT_EQ(linesOf(out), expected);
  std::fclose(out);
}

// The owner's wait is moved only by the first line left out of a quiet spell; what it then
// writes at NextReport() is the report line as ever.
TEST(Logger, TellsItsOwnerWhenAReportFallsDueAndOnlyThen) {
  std::FILE* out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  const LineLimiter::Clock::time_point t0{};
  LineLimiter::Clock::time_point now = t0;
  Logger logger(out, [&now] { return now; });
  int told = 0;
  logger.OnNextReport([&told] { ++told; });
  int line = 0;
  const auto junk = [&] {
    // Here too the Limited() call has to follow on the very next line.
    line = __LINE__ + 1;
    logger.Limited("get rid of", "get rid of: 1\n");
  };

  for (int i = 0; i < 10; ++i) junk();
  EXPECT_EQ(told, 0);
  EXPECT_EQ(logger.NextReport(), std::nullopt);

  now += std::chrono::milliseconds(500);
  // The first of the four sets the report for 500 + 10,000 ms and tells the owner; the other three
  // leave that time alone, so told stays at 1.
  for (int i = 0; i < 4; ++i) junk();
  EXPECT_EQ(told, 1);
  ASSERT_EQ(logger.NextReport(), t0 + std::chrono::milliseconds(10500));

  now = *logger.NextReport();
  logger.ReportLeftOut();
  EXPECT_EQ(logger.NextReport(), std::nullopt);
  EXPECT_EQ(told, 1);

  const std::string at = "log_test.cpp:" + std::to_string(line) + ": [VR-QND] ";
  std::vector<std::string> expected(10, at + "get rid of: 1\n");
  expected.push_back(at + "left out 4 \"get rid of\" lines in the last 10s\n");
  EXPECT_EQ(linesOf(out), expected);

  now += std::chrono::seconds(1);
  // At 11.5 seconds the allowance is whole again: ten lines are written, and the eleventh begins a
  // new period and tells the owner a second time.
  for (int i = 0; i < 11; ++i) junk();
  EXPECT_EQ(told, 2);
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
  // Cutting 19 characters removes the date and time but keeps the space before the name. A base
  // name found by looking for '/' alone would leave this whole path in the line.
  EXPECT_EQ(formatLogLine("Fail to connect socket server", where, 0).substr(19),
            " main.cpp:42: [VR-QND] Fail to connect socket server\n");
}

}  // namespace
}  // namespace vrqnd
