#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vrqnd {

// Escapes bytes that came from a peer so they cannot break or forge a log line:
// control bytes, DEL, non-ASCII and the backslash itself become \xNN.
std::string escapeForLog(std::string_view bytes);

// The line as written: "YYYY/MM/DD HH:MM:SS file.cpp:LINE: [VR-QND] message\n".
std::string formatLogLine(std::string_view message, const std::source_location& where,
                          std::time_t when);

// A line that a part below the application hands its owner to write, with where it was found:
// the owner decides what it means (a fatal end is the application's alone).
struct LogLine {
  explicit LogLine(std::string text, const std::source_location& at = std::source_location::current())
      : message(std::move(text)), where(at) {}

  std::string message;
  std::source_location where;
};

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
  // When the next report falls due: none while no kind has a line left out, so there is
  // nothing to wake up for until one is.
  std::optional<Clock::time_point> NextReport() const;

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

// Pure: whether a log file of `size` bytes is started afresh before a line of `line` bytes, so
// that it never passes `limit` (a line longer than that still goes whole into a file of its own).
bool logRotationDue(std::uint64_t size, std::size_t line, std::uint64_t limit);

// A log file for a process no one watches (a Windows service): lines are appended, and before
// one would take the file past its limit it is renamed to "<path>.1", replacing the one before,
// and a new one is started. Not synchronised: its Logger writes one line at a time.
class LogFile {
 public:
  // The file opened for appending, or why it cannot be.
  static std::variant<std::unique_ptr<LogFile>, std::string> Open(std::string path, std::uint64_t limit);
  ~LogFile();
  LogFile(const LogFile&) = delete;
  LogFile& operator=(const LogFile&) = delete;

  void Write(std::string_view line);

 private:
  LogFile(std::string path, std::uint64_t limit, std::FILE* file);
  void startAfresh();

  std::string path_;
  std::uint64_t limit_;
  std::FILE* file_;
  std::uint64_t size_;
};

// Where a Logger writes: `out`, or `file` when one is given; and what it does with a fatal line
// once it is written, before the process ends (a service tells its manager).
struct LogTarget {
  std::FILE* out = stderr;
  LogFile* file = nullptr;
  std::function<void(std::string_view line)> onFatal{};
};

// The application logger: one whole line per call on standard error (or its target).
class Logger {
 public:
  using Clock = LineLimiter::Clock;
  explicit Logger(std::FILE* out = stderr, std::function<Clock::time_point()> clock = Clock::now)
      : target_{.out = out}, clock_(std::move(clock)) {}
  explicit Logger(LogTarget target, std::function<Clock::time_point()> clock = Clock::now)
      : target_(std::move(target)), clock_(std::move(clock)) {}

  void Print(std::string_view message,
             const std::source_location& where = std::source_location::current());
  void Print(const LogLine& line) { Print(line.message, line.where); }

  // A line a peer can cause, by its kind (the line's fixed text, such as "get rid of"): written
  // unless that kind has had its share of lines; see LineLimiter.
  void Limited(std::string_view kind, std::string_view message,
               const std::source_location& where = std::source_location::current());

  // Writes the reports of left-out lines that are due, each as from the statement of its kind's
  // lines. The event loop calls it once NextReport() has come, so a flood that ended is
  // reported too.
  void ReportLeftOut();
  // When ReportLeftOut() has a report to write; none while no line is left out.
  std::optional<Clock::time_point> NextReport();
  // Called, outside the lock, by the line left out that brings NextReport() forward (the first
  // of a quiet spell), so that whoever waits for it waits for the new time.
  void OnNextReport(std::function<void()> moved) { nextReportMoved_ = std::move(moved); }

  // Writes a fatal line, and keeps the first one for FatalEnd. Ending the process is the
  // application's, not the logger's.
  void Fatal(const LogLine& line);
  // Just before the process ends after a fatal line: the target's onFatal gets that line as it
  // was written (a service tells its manager, so that recovery restarts it).
  void FatalEnd();

 private:
  void write(std::string_view message, const std::source_location& where);
  void put(const std::string& line);
  void reportDue(Clock::time_point now);

  LogTarget target_;
  std::function<Clock::time_point()> clock_;
  std::mutex mutex_;
  std::string fatal_;  // the first fatal line, as written
  LineLimiter limiter_;
  // Where each limited kind's lines are written from, for its reports.
  std::vector<std::pair<std::string, std::source_location>> sites_;
  std::function<void()> nextReportMoved_;
};

}  // namespace vrqnd
