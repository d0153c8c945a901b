/*
 * Formats log lines, thins out kinds that repeat too fast, and writes to a stream or to a file
 * that is rotated by size. Logger::Limited first writes the summaries that are due, then asks
 * LineLimiter whether the new line may pass. Refused lines are only counted, and surface later as
 * one summary per kind, from the next Limited call or from ReportLeftOut. Logger's mutex guards
 * the limiter, the call sites and the output.
 */
#include "log.hpp"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

namespace vrqnd {

std::string escapeForLog(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (char ch : bytes) {
    auto c = static_cast<unsigned char>(ch);
    // The backslash is escaped too, so input that already holds the text \x0a comes out as \x5cx0a
    // and stays distinct from an escaped line feed.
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
  // A message that brings its own line break gets no second one. FatalEnd relies on the break
  // being there when it cuts off the last character.
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  return line;
}

LineLimiter::Kind& LineLimiter::find(std::string_view kind) {
  auto it = std::find_if(kinds_.begin(), kinds_.end(), [&](const Kind& k) { return k.name == kind; });
  if (it != kinds_.end()) return *it;
  kinds_.push_back({.name = std::string(kind)});
  return kinds_.back();
}

// The write times form a ring: once it is full, k.next points at the oldest. Were kLines 3 and
// kWindow 10s, lines at 0, 1 and 2s would pass, one at 5s would be refused, and one at 10s would
// pass, since 10 - 0 is no longer below the window.
bool LineLimiter::Admit(std::string_view kind, Clock::time_point now) {
  Kind& k = find(kind);
  // Full, and the oldest of the last kLines lines is still inside the window: one too many.
  if (k.count == kLines && now - k.written[k.next] < kWindow) {
    // Only the first refusal sets the report time, so a steady stream of refusals cannot keep
    // postponing the report.
    if (k.leftOut++ == 0) k.reportAt = now + kReportEvery;
    return false;
  }
  k.written[k.next] = now;
  k.next = (k.next + 1) % kLines;
  k.count = std::min(k.count + 1, kLines);
  return true;
}

std::vector<LineLimiter::Report> LineLimiter::Due(Clock::time_point now) {
  std::vector<const Kind*> due;
  for (const Kind& k : kinds_) {
    if (k.leftOut > 0 && now >= k.reportAt) due.push_back(&k);
  }
  // The period that began first is reported first.
  std::stable_sort(due.begin(), due.end(),
                   [](const Kind* a, const Kind* b) { return a->reportAt < b->reportAt; });
  std::vector<Report> reports;
  for (const Kind* k : due) reports.push_back({.kind = k->name, .leftOut = k->leftOut});
  // The counts are cleared only now because due points at these same entries, and the reports
  // above had to read them first.
  for (Kind& k : kinds_) {
    if (k.leftOut > 0 && now >= k.reportAt) k.leftOut = 0;
  }
  return reports;
}

std::optional<LineLimiter::Clock::time_point> LineLimiter::NextReport() const {
  std::optional<Clock::time_point> next;
  for (const Kind& k : kinds_) {
    // A kind with nothing left out still carries the time of an earlier report, so it must not
    // count here.
    if (k.leftOut > 0 && (!next || k.reportAt < *next)) next = k.reportAt;
  }
  return next;
}

std::string LineLimiter::ReportLine(const Report& report) {
  return fmt::format("left out {} \"{}\" line{} in the last {}s", report.leftOut, report.kind,
                     report.leftOut == 1 ? "" : "s",
                     std::chrono::duration_cast<std::chrono::seconds>(kReportEvery).count());
}

// An empty file takes a line of any length, since rotating would gain no room. With a limit of 100
// and 90 bytes written, a line of 10 still fits and one of 11 rotates.
bool logRotationDue(std::uint64_t size, std::size_t line, std::uint64_t limit) {
  return size > 0 && size + line > limit;
}

std::variant<std::unique_ptr<LogFile>, std::string> LogFile::Open(std::string path, std::uint64_t limit) {
  std::FILE* file = std::fopen(path.c_str(), "ab");
  if (file == nullptr) return fmt::format("{}: {}", path, std::strerror(errno));
  return std::unique_ptr<LogFile>(new LogFile(std::move(path), limit, file));
}

LogFile::LogFile(std::string path, std::uint64_t limit, std::FILE* file)
    : path_(std::move(path)), limit_(limit), file_(file) {
  // Lines from an earlier run count towards the limit, so the size starts at the end of the
  // existing file.
  std::fseek(file_, 0, SEEK_END);
  const long at = std::ftell(file_);
  size_ = at > 0 ? static_cast<std::uint64_t>(at) : 0;
}

LogFile::~LogFile() {
  if (file_ != nullptr) std::fclose(file_);
}

void LogFile::Write(std::string_view line) {
  // A failed reopen leaves file_ null, so each later line tries again, and is dropped if that
  // fails too.
  if (file_ == nullptr || logRotationDue(size_, line.size(), limit_)) startAfresh();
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
  // After a failed rename the old lines are still in the file and must be counted again.
  if (const long at = std::ftell(file_); at > 0) size_ = static_cast<std::uint64_t>(at);
}

// With the lock held.
void Logger::put(const std::string& line) {
  if (target_.file != nullptr) {
    target_.file->Write(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), target_.out);
  std::fflush(target_.out);
}

void Logger::write(std::string_view message, const std::source_location& where) {
  put(formatLogLine(message, where, std::time(nullptr)));
}

void Logger::Print(std::string_view message, const std::source_location& where) {
  std::lock_guard lock(mutex_);
  write(message, where);
}

void Logger::reportDue(Clock::time_point now) {
  for (const auto& report : limiter_.Due(now)) {
    // The summary carries the place where its kind was first logged, not this function, so a
    // reader can find the source of the lines left out.
    auto site =
        std::find_if(sites_.begin(), sites_.end(), [&](const auto& s) { return s.first == report.kind; });
    write(LineLimiter::ReportLine(report),
          site != sites_.end() ? site->second : std::source_location::current());
  }
}

void Logger::Limited(std::string_view kind, std::string_view message, const std::source_location& where) {
  const Clock::time_point now = clock_();
  bool moved = false;
  {
    std::lock_guard lock(mutex_);
    reportDue(now);
    if (std::none_of(sites_.begin(), sites_.end(), [&](const auto& s) { return s.first == kind; })) {
      sites_.emplace_back(std::string(kind), where);
    }
    // Compared after a refusal to see whether the earliest report time changed; a further refusal
    // of a kind already waiting for its report changes nothing.
    const auto before = limiter_.NextReport();
    if (limiter_.Admit(kind, now)) {
      write(message, where);
    } else {
      moved = limiter_.NextReport() != before;
    }
  }
  // Called with the lock released, so the callback can ask NextReport, which takes the same mutex.
  if (moved && nextReportMoved_) nextReportMoved_();
}

void Logger::ReportLeftOut() {
  const Clock::time_point now = clock_();
  std::lock_guard lock(mutex_);
  reportDue(now);
}

std::optional<Logger::Clock::time_point> Logger::NextReport() {
  std::lock_guard lock(mutex_);
  return limiter_.NextReport();
}

void Logger::Fatal(const LogLine& line) {
  std::string text = formatLogLine(line.message, line.where, std::time(nullptr));
  std::lock_guard lock(mutex_);
  put(text);
  // Only the first fatal line is kept for FatalEnd; later ones are just written. The move has to
  // follow put, which still reads the text.
  if (fatal_.empty()) fatal_ = std::move(text);
}

void Logger::FatalEnd() {
  std::string line;
  {
    std::lock_guard lock(mutex_);
    line = fatal_;
  }
  std::fflush(nullptr);
  // The line is a copy taken under the lock, so the callback runs without holding it. The empty
  // test also keeps size() - 1 from wrapping around.
  if (!line.empty() && target_.onFatal) target_.onFatal(std::string_view(line).substr(0, line.size() - 1));
}

}  // namespace vrqnd
