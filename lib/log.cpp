#include "log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

namespace vrqnd {

std::string escapeForLog(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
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

void Logger::Print(std::string_view message, const std::source_location& where) {
  const std::string line = formatLogLine(message, where, std::time(nullptr));
  std::lock_guard lock(mutex_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace vrqnd
