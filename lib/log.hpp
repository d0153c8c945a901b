#pragma once

#include <cstdio>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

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

// The application logger: one whole line per call on standard error.
class Logger {
 public:
  explicit Logger(std::FILE* out = stderr) : out_(out) {}

  void Print(std::string_view message,
             const std::source_location& where = std::source_location::current());
  void Print(const LogLine& line) { Print(line.message, line.where); }

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

}  // namespace vrqnd
