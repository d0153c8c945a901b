#pragma once

#include <cstdio>
#include <mutex>
#include <source_location>
#include <string>
#include <string_view>

namespace vrqnd {

// Escapes bytes that came from a peer so they cannot break or forge a log line:
// control bytes, DEL, non-ASCII and the backslash itself become \xNN.
std::string escapeForLog(std::string_view bytes);

// The line as written: "YYYY/MM/DD HH:MM:SS file.cpp:LINE: [VR-QND] message\n".
std::string formatLogLine(std::string_view message, const std::source_location& where,
                          std::time_t when);

// The application logger: one whole line per call on standard error.
class Logger {
 public:
  explicit Logger(std::FILE* out = stderr) : out_(out) {}

  void Print(std::string_view message,
             const std::source_location& where = std::source_location::current());

  // Writes the line, then ends the process with status 1 at once, from whichever task.
  [[noreturn]] void Fatal(std::string_view message,
                          const std::source_location& where = std::source_location::current());

 private:
  std::FILE* out_;
  std::mutex mutex_;
};

}  // namespace vrqnd
