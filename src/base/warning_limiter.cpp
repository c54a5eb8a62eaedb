/*
 * Decides for each format string whether a warning is written or only counted. admit handles each
 * occurrence, while tick and flush report counts without a new one; all three take mu_ and report
 * through summarise, which expects it held. The logger is thus called under the lock, so its write
 * must not call back into the limiter.
 */
#include "base/warning_limiter.h"

#include <algorithm>

namespace base {

namespace {
// Rounded up, at least 1: "in 0 s" would read as nothing.
long long wholeSeconds(Clock::duration d) {
  return std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(d).count());
}

// The format as the summaries quote it: on one line.
std::string_view quoted(std::string_view format) {
  while (!format.empty() && (format.back() == '\n' || format.back() == ' ')) format.remove_suffix(1);
  return format;
}
}  // namespace

// A null logger becomes the silent one, so the methods use logger_ without a check.
WarningLimiter::WarningLimiter(std::shared_ptr<Logger> logger, Options options)
    : logger_(logger ? std::move(logger) : silentLogger()), options_(options) {}

// The summary of the period from its start to `end`; the next one starts there.
void WarningLimiter::summarise(const std::string& format, Kind& k, TimePoint end) {
  if (k.left > 0) {
    logger_->warn("Repeated warning \"%s\": %d more in %d s", quoted(format), k.left,
                  wholeSeconds(end - k.periodStart));
  }
  k.left = 0;
  k.periodStart = end;
}

bool WarningLimiter::admit(std::string_view format, TimePoint now) {
  std::lock_guard lk(mu_);
  auto it = kinds_.find(format);
  if (it == kinds_.end()) it = kinds_.emplace(std::string(format), Kind{}).first;
  Kind& k = it->second;
  const bool quietPeriod = k.written > 0 && now - k.last >= options_.period;
  if (quietPeriod) {
    // The summary ends at the last occurrence, so the quiet time is not part of its seconds.
    if (k.counting) summarise(it->first, k, k.last);
    k.counting = false;
    k.written = 0;
  }
  k.last = now;
  if (!k.counting) {
    if (k.written < options_.burst) {
      ++k.written;
      return true;
    }
    k.counting = true;
    k.periodStart = now;
    logger_->warn("Repeated warning \"%s\": further ones are counted and summarised every %d s", quoted(it->first),
                  wholeSeconds(options_.period));
  }
  // With the defaults and one warning a second from 0 s on, those at 0 to 4 are written, the one
  // at 5 starts the count, and the one at 15 reports 11 more in 10 s.
  ++k.left;
  if (now - k.periodStart >= options_.period) summarise(it->first, k, now);
  return false;
}

void WarningLimiter::tick(TimePoint now) {
  std::lock_guard lk(mu_);
  for (auto& [format, k] : kinds_)
    if (k.counting && k.left > 0 && now - k.periodStart >= options_.period) summarise(format, k, now);
}

void WarningLimiter::flush(TimePoint now) {
  std::lock_guard lk(mu_);
  for (auto& [format, k] : kinds_)
    if (k.counting) summarise(format, k, std::min(now, k.last));
}

}  // namespace base
