/*
 * Finds the address's record, drops it once it has expired, then either stores a new one at the
 * first delay or doubles the delay already there. The table is trimmed only when a new address
 * finds it full.
 */
#include "rtmp/refusal_backoff.h"

#include <algorithm>

namespace rtmp {

base::Clock::duration RefusalBackoff::refused(std::string_view address, base::TimePoint now) {
  auto it = records_.find(address);
  if (it != records_.end() && now - it->second.last >= options_.forgetAfter) {
    records_.erase(it);
    it = records_.end();
  }
  if (it == records_.end()) {
    if (options_.addresses == 0) return options_.first;
    if (records_.size() >= options_.addresses) makeRoom(now);
    it = records_.emplace(std::string(address), Record{options_.first, now}).first;
  } else {
    // With the default options repeated refusals give 100, 200, 400, 800, 1600, 3200 and then 5000
    // ms.
    it->second.delay = std::min(options_.cap, it->second.delay * 2);
    it->second.last = now;
  }
  return std::min(options_.cap, it->second.delay);
}

// The forgotten go first; when none is, the one quiet the longest.
void RefusalBackoff::makeRoom(base::TimePoint now) {
  auto quietest = records_.end();
  for (auto it = records_.begin(); it != records_.end();) {
    if (now - it->second.last >= options_.forgetAfter) {
      it = records_.erase(it);
      continue;
    }
    if (quietest == records_.end() || it->second.last < quietest->second.last) quietest = it;
    ++it;
  }
  // Dropping expired records may already have made room; then the quietest one stays.
  if (records_.size() >= options_.addresses && quietest != records_.end()) records_.erase(quietest);
}

}  // namespace rtmp
