#pragma once
// The bridge's live figures (families.h names them): plain atomic values that
// the ingest path, the run sequence and the clients update as things happen,
// and that the statistics lines and the metrics endpoint read. Updates are
// relaxed atomic operations: nothing on the media path waits for a reader.

#include <array>
#include <atomic>
#include <cstdint>

#include "metrics/families.h"

namespace metrics {

// A consistent-enough copy for one report (each value read once).
class Snapshot {
 public:
  std::int64_t& operator[](Metric m) { return values_[static_cast<std::size_t>(m)]; }
  std::int64_t operator[](Metric m) const { return values_[static_cast<std::size_t>(m)]; }
  CallState callState() const { return static_cast<CallState>((*this)[Metric::CallState]); }

 private:
  std::array<std::int64_t, kMetricCount> values_{};
};

class Counters {
 public:
  Counters() = default;
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  void add(Metric m, std::int64_t n = 1) { at(m).fetch_add(n, std::memory_order_relaxed); }
  void set(Metric m, std::int64_t v) { at(m).store(v, std::memory_order_relaxed); }
  void setCallState(CallState s) { set(Metric::CallState, static_cast<std::int64_t>(s)); }

  Snapshot snapshot() const;

 private:
  std::atomic<std::int64_t>& at(Metric m) { return values_[static_cast<std::size_t>(m)]; }

  std::array<std::atomic<std::int64_t>, kMetricCount> values_{};
};

}  // namespace metrics
