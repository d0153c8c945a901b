#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vrqnd {

// Escapes bytes that came from a peer so they cannot break or forge a log line:
// control bytes, DEL, non-ASCII and the backslash itself become \xNN.
std::string escapeForLog(std::string_view bytes);

// The line as written: "YYYY/MM/DD HH:MM:SS file.cpp:LINE: [VR-QND] message\n".
std::string formatLogLine(std::string_view message, const std::source_location& where,
                          std::time_t when);

// How many lines of each kind a peer may cause: at most kLines in any kWindow; each line left
// out past that is counted, and one report per kReportEvery says how many. Pure: the caller
// brings the clock.
class LineLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::size_t kLines = 10;
  static constexpr Clock::duration kWindow = std::chrono::seconds(1);
  static constexpr Clock::duration kReportEvery = std::chrono::seconds(10);

  struct Report {
    std::string kind;
    std::uint64_t leftOut = 0;
    friend bool operator==(const Report&, const Report&) = default;
  };

  // Whether a line of `kind` is written now; if not, it is counted.
  bool Admit(std::string_view kind, Clock::time_point now);
  // The kinds whose report has fallen due by `now`, in the order they first left a line out,
  // each with the lines it left out since its last report. A kind reports again only after it
  // has left out another line, kReportEvery after that.
  std::vector<Report> Due(Clock::time_point now);

  // The line a report is written as.
  static std::string ReportLine(const Report& report);

 private:
  struct Kind {
    std::string name;
    std::array<Clock::time_point, kLines> written{};  // the last kLines written, oldest at `next`
    std::size_t count = 0;                            // written so far, up to kLines
    std::size_t next = 0;
    std::uint64_t leftOut = 0;
    Clock::time_point reportAt{};  // set while leftOut > 0
  };
  Kind& find(std::string_view kind);

  // Few: one per kind of line in the code, never one per peer's word.
  std::vector<Kind> kinds_;
};

// The application logger: one whole line per call on standard error.
class Logger {
 public:
  using Clock = LineLimiter::Clock;
  explicit Logger(std::FILE* out = stderr, std::function<Clock::time_point()> clock = Clock::now)
      : out_(out), clock_(std::move(clock)) {}

  void Print(std::string_view message,
             const std::source_location& where = std::source_location::current());

  // A line a peer can cause, by its kind (the line's fixed text, such as "get rid of"): written
  // unless that kind has had its share of lines; see LineLimiter.
  void Limited(std::string_view kind, std::string_view message,
               const std::source_location& where = std::source_location::current());

  // Writes the reports of left-out lines that are due, each as from the statement of its kind's
  // lines. The event loop calls it every second, so a flood that ended is reported too.
  void ReportLeftOut();

  // Writes the line, then ends the process with status 1 at once, from whichever task.
  [[noreturn]] void Fatal(std::string_view message,
                          const std::source_location& where = std::source_location::current());

 private:
  void write(std::string_view message, const std::source_location& where);
  void reportDue(Clock::time_point now);

  std::FILE* out_;
  std::function<Clock::time_point()> clock_;
  std::mutex mutex_;
  LineLimiter limiter_;
  // Where each limited kind's lines are written from, for its reports.
  std::vector<std::pair<std::string, std::source_location>> sites_;
};

}  // namespace vrqnd
