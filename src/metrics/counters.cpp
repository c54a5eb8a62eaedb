/*
 * Copies each live counter once into a Snapshot, walking kFamilies to find them.
 */
#include "metrics/counters.h"

namespace metrics {

Snapshot Counters::snapshot() const {
  Snapshot s;
  for (const Family& f : kFamilies) s[f.metric] = values_[static_cast<std::size_t>(f.metric)].load(std::memory_order_relaxed);
  return s;
}

}  // namespace metrics
