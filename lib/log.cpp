/*
 * Turns messages into single stamped lines and appends them to a size-limited file or a stdio
 * stream. Print and Fatal both format first and then go through Logger::write, whose mutex keeps
 * lines whole and guards LogFile, which takes no lock itself. LogFile counts the bytes it holds
 * and, before a line would pass the limit, moves the file to one ".1" copy and begins again.
 */
#include "log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>

namespace vrqnd {

std::string escapeForLog(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    // Escaping the backslash too keeps the result unambiguous: a line feed becomes \x0a, while
    // those four characters typed out become \x5cx0a.
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      fmt::format_to(std::back_inserter(out), "\\x{:02x}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

std::string formatLogLine(std::string_view message, const std::source_location& where,
                          std::time_t when) {
  std::string_view file = where.file_name();
  if (auto slash = file.find_last_of("/\\"); slash != std::string_view::npos) {
    file.remove_prefix(slash + 1);
  }
  std::string line = fmt::format("{:%Y/%m/%d %H:%M:%S} {}:{}: [VR-QND] {}", fmt::localtime(when),
                                 file, where.line(), message);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

bool logRotationDue(std::uint64_t size, std::size_t line, std::uint64_t limit) {
  // With a limit of 100 and 90 bytes held, a 10-byte line still fits and an 11-byte one rotates.
  // An empty file never rotates, so a line longer than the limit is still written.
  return size > 0 && size + line > limit;
}

std::variant<std::unique_ptr<LogFile>, std::string> LogFile::Open(std::string path, std::uint64_t limit) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return fmt::format("{}: {}", path, std::strerror(errno));
  return std::unique_ptr<LogFile>(new LogFile(std::move(path), limit, file));
}

LogFile::LogFile(std::string path, std::uint64_t limit, std::FILE* file)
    : path_(std::move(path)), limit_(limit), file_(file) {
  // Append mode need not start with the position at the end, so seek before asking for the size.
  std::fseek(file_, 0, SEEK_END);
  const long at = std::ftell(file_);
  size_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

LogFile::~LogFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void LogFile::Write(std::string_view line) {
  if (file_ == nullptr || logRotationDue(size_, line.size(), limit_)) startAfresh();
  // The reopen failed: this line is dropped, and the next Write tries again.
  if (file_ == nullptr) return;
  std::fwrite(line.data(), 1, line.size(), file_);
  std::fflush(file_);
  size_ += line.size();
}

void LogFile::startAfresh() {
  // Windows renames no file that is open, and replaces none by renaming: close, then make room.
  if (file_ != nullptr) std::fclose(file_);
  const std::string old = path_ + ".1";
  std::remove(old.c_str());
  // Should the rename fail (another program holds the file), lines go on into the same file.
  std::rename(path_.c_str(), old.c_str());
  file_ = std::fopen(path_.c_str(), "ab");
  size_ = 0;
  if (file_ == nullptr) return;
  std::fseek(file_, 0, SEEK_END);
  // Nonzero when the rename failed, so the limit still counts the old bytes.
  if (const long at = std::ftell(file_); at > 0) size_ = static_cast<std::uint64_t>(at);
}

void Logger::write(const std::string& line) {
  std::lock_guard lock(mutex_);
  if (target_.file != nullptr) {
    target_.file->Write(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), target_.out);
  std::fflush(target_.out);
}

void Logger::Print(std::string_view message, const std::source_location& where) {
  write(formatLogLine(message, where, std::time(nullptr)));
}

void Logger::Fatal(std::string_view message, const std::source_location& where) {
  const std::string line = formatLogLine(message, where, std::time(nullptr));
  write(line);
  std::fflush(nullptr);
  // Passes the line without its newline, which formatLogLine guarantees is there.
  if (target_.onFatal) target_.onFatal(std::string_view(line).substr(0, line.size() - 1));
  // _Exit: no static destructors while other tasks may still be running.
  std::_Exit(1);
}

}  // namespace vrqnd
