/*
 * Frames a log text with its level and hands it to standard output by the system call itself, with
 * no stdio buffer in between.
 */
#include "sorrel/stdout_logger.h"

#include <unistd.h>

#include <cerrno>

namespace sorrel {

namespace {

std::string_view levelName(base::LogLevel level) {
  switch (level) {
    case base::LogLevel::Debug: return "DEBUG";
    case base::LogLevel::Error: return "ERROR";
    case base::LogLevel::Info: return "INFO";
    case base::LogLevel::Trace: return "TRACE";
    case base::LogLevel::Warn: return "WARN";
  }
  return "INFO";
}

}  // namespace

std::string frameLogLine(base::LogLevel level, std::string_view text) {
  std::string line;
  // 16 covers the longest frame: 8 for "SORREL [", 5 for the level, 2 for "] " and 1 for the line
  // feed.
  line.reserve(text.size() + 16);
  line.append("SORREL [").append(levelName(level)).append("] ").append(text).push_back('\n');
  return line;
}

void StdoutLogger::write(base::LogLevel level, std::string_view text) {
  const std::string line = frameLogLine(level, text);
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    const ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0) {
      // Interrupted before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return;  // nowhere to report a broken standard output
    }
    // After a short write the loop goes on with the rest.
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

}  // namespace sorrel
