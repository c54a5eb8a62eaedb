#pragma once
// The application log: one line per call on standard error, prefixed with the
// local time "YYYY/MM/DD HH:MM:SS ". Operands are joined by one space and a line
// feed is added unless the text already ends in one. Each line is a single
// write(2), so lines from several threads never mix.

#include <fmt/format.h>
#include <fmt/printf.h>

#include <ctime>
#include <string>
#include <string_view>

#include "base/logger.h"
#include "base/result.h"

namespace base::log {

// "YYYY/MM/DD HH:MM:SS " + text (+ "\n" unless text ends in one).
std::string formatLine(const std::tm& localTime, std::string_view text);

// Writes one already formatted text as a log line.
void writeLine(std::string_view text);

// Writes the line, then ends the process at once with status 1 (no clean-up).
[[noreturn]] void fatalLine(std::string_view text);

// The application log as a base::Logger, for lines that go through a
// base::WarningLimiter: every level is written as a plain line.
class LineLogger final : public Logger {
 public:
  void write(LogLevel, std::string_view text) override { writeLine(text); }
};

namespace detail {
inline void appendOperand(std::string& out, std::string_view s) { out.append(s); }
inline void appendOperand(std::string& out, const char* s) { out.append(s); }
inline void appendOperand(std::string& out, const std::string& s) { out.append(s); }
inline void appendOperand(std::string& out, const Error& e) { out.append(e.message()); }
template <typename T>
void appendOperand(std::string& out, const T& v) {
  fmt::format_to(std::back_inserter(out), "{}", v);
}
template <typename... Args>
std::string joinOperands(const Args&... args) {
  std::string out;
  bool first = true;
  ((out.append(first ? "" : " "), appendOperand(out, args), first = false), ...);
  return out;
}
}  // namespace detail

// println("RTMP server listening: ", addr) -> "...listening:  rtmp://..."
template <typename... Args>
void println(const Args&... args) {
  writeLine(detail::joinOperands(args...));
}

// printf("Failed: %s", err.message())
template <typename... Args>
void printf(std::string_view format, const Args&... args) {
  writeLine(fmt::sprintf(format, args...));
}

template <typename... Args>
[[noreturn]] void fatalln(const Args&... args) {
  fatalLine(detail::joinOperands(args...));
}

template <typename... Args>
[[noreturn]] void fatalf(std::string_view format, const Args&... args) {
  fatalLine(fmt::sprintf(format, args...));
}

}  // namespace base::log
