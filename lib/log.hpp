#pragma once

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <variant>

namespace vrqnd {

// Escapes bytes that came from a peer so they cannot break or forge a log line:
// control bytes, DEL, non-ASCII and the backslash itself become \xNN.
std::string escapeForLog(std::string_view bytes);

// The line as written: "YYYY/MM/DD HH:MM:SS file.cpp:LINE: [VR-QND] message\n".
std::string formatLogLine(std::string_view message, const std::source_location& where,
                          std::time_t when);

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
  explicit Logger(std::FILE* out = stderr) : target_{.out = out} {}
  explicit Logger(LogTarget target) : target_(std::move(target)) {}

  void Print(std::string_view message,
             const std::source_location& where = std::source_location::current());

  // Writes the line, then ends the process with status 1 at once, from whichever task.
  [[noreturn]] void Fatal(std::string_view message,
                          const std::source_location& where = std::source_location::current());

 private:
  void write(const std::string& line);

  LogTarget target_;
  std::mutex mutex_;
};

}  // namespace vrqnd
