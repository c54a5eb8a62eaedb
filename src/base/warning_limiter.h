#pragma once
// Keeps warnings that outside input can repeat at will (unreadable signaling
// messages, say) from flooding the log. Per kind (the warning's format), the
// first few are written as they come; after that they are counted, and one
// summary per period says how many were left out. A kind that stays quiet
// for a whole period starts afresh. Counts still open when the source stops
// are written by flush().

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/logger.h"

namespace base {

class WarningLimiter {
 public:
  struct Options {
    int burst = 5;                                  // written before counting starts
    Clock::duration period = std::chrono::seconds(10);  // one summary per period
  };

  explicit WarningLimiter(std::shared_ptr<Logger> logger) : WarningLimiter(std::move(logger), Options{}) {}
  WarningLimiter(std::shared_ptr<Logger> logger, Options options);
  WarningLimiter(const WarningLimiter&) = delete;
  WarningLimiter& operator=(const WarningLimiter&) = delete;

  // Logger::warn(format, args...) unless this kind is being counted.
  template <typename... Args>
  void warn(std::string_view format, const Args&... args) {
    warnAt(Clock::now(), format, args...);
  }

  template <typename... Args>
  void warnAt(TimePoint now, std::string_view format, const Args&... args) {
    if (!admit(format, now)) return;
    if constexpr (sizeof...(Args) == 0) {
      logger_->warn(format);
    } else {
      logger_->warn(format, args...);
    }
  }

  // Writes the summaries whose period has ended, without a new occurrence.
  void tick(TimePoint now = Clock::now());

  // Writes a summary for every kind with occurrences not yet reported.
  void flush(TimePoint now = Clock::now());

 private:
  struct Kind {
    int written = 0;           // in the current burst
    bool counting = false;
    std::uint64_t left = 0;    // left out since the last summary
    TimePoint periodStart{};   // of the current summary period
    TimePoint last{};          // the latest occurrence
  };

  // True when this occurrence is to be written; writes the notices.
  bool admit(std::string_view format, TimePoint now);
  void summarise(const std::string& format, Kind& k, TimePoint end);

  std::shared_ptr<Logger> logger_;
  Options options_;
  std::mutex mu_;
  std::map<std::string, Kind, std::less<>> kinds_;  // keyed by format: fixed texts only
};

}  // namespace base
