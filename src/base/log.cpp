/*
 * Formats a timestamped line and writes it straight to standard error, with no buffer of its own
 * to flush before exit.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

namespace base::log {

std::string formatLine(const std::tm& t, std::string_view text) {
  // tm counts years from 1900 and months from 0, so 124 and 0 print as 2024/01.
  std::string out = fmt::format("{:04d}/{:02d}/{:02d} {:02d}:{:02d}:{:02d} ", t.tm_year + 1900,
                                t.tm_mon + 1, t.tm_mday, t.tm_hour, t.tm_min, t.tm_sec);
  out.append(text);
  if (text.empty() || text.back() != '\n') out.push_back('\n');
  return out;
}

namespace {
std::string lineNow(std::string_view text) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  return formatLine(local, text);
}

void writeAll(int fd, const std::string& s) {
  const char* p = s.data();
  size_t left = s.size();
  while (left > 0) {
    // A short write resumes where it stopped; an error other than EINTR silently drops the rest.
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
}
}  // namespace

void writeLine(std::string_view text) { writeAll(STDERR_FILENO, lineNow(text)); }

void fatalLine(std::string_view text) {
  writeAll(STDERR_FILENO, lineNow(text));
  std::_Exit(1);
}

}  // namespace base::log
