#pragma once
// Levelled, printf-style logger used by the conference and signaling clients.

#include <fmt/printf.h>

#include <memory>
#include <string>
#include <string_view>

namespace base {

enum class LogLevel { Debug, Error, Info, Trace, Warn };

class Logger {
 public:
  virtual ~Logger() = default;

  // Receives the fully formatted text of one message.
  virtual void write(LogLevel level, std::string_view text) = 0;

  template <typename... Args>
  void debug(std::string_view format, const Args&... args) { emit(LogLevel::Debug, format, args...); }
  template <typename... Args>
  void error(std::string_view format, const Args&... args) { emit(LogLevel::Error, format, args...); }
  template <typename... Args>
  void info(std::string_view format, const Args&... args) { emit(LogLevel::Info, format, args...); }
  template <typename... Args>
  void trace(std::string_view format, const Args&... args) { emit(LogLevel::Trace, format, args...); }
  template <typename... Args>
  void warn(std::string_view format, const Args&... args) { emit(LogLevel::Warn, format, args...); }

 private:
  template <typename... Args>
  void emit(LogLevel level, std::string_view format, const Args&... args) {
    if constexpr (sizeof...(Args) == 0) {
      // A format without arguments is still a printf format ("%%" -> "%").
      write(level, fmt::sprintf(format));
    } else {
      write(level, fmt::sprintf(format, args...));
    }
  }
};

// Discards everything; the default wherever no logger is given.
class SilentLogger final : public Logger {
 public:
  void write(LogLevel, std::string_view) override {}
};

inline std::shared_ptr<Logger> silentLogger() { return std::make_shared<SilentLogger>(); }

}  // namespace base
