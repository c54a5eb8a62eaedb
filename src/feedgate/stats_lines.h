#pragma once
// --stats-interval: while a publisher is connected, one line per interval on
// standard error with what flows (input frame rate and bitrate, key-frame
// interval, picture size, RTP packets sent, jitter depth, drops,
// retransmissions, the viewers' bandwidth estimate, what leaves and how), and a
// summary line when the publisher leaves. Read from the bridge's counters.

#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "base/cancel.h"
#include "feedgate/closing_gate.h"
#include "metrics/counters.h"

namespace feedgate {

class StatsLines {
 public:
  // Lines go out only while `gate` is open.
  StatsLines(std::shared_ptr<const metrics::Counters> counters, std::chrono::nanoseconds interval,
             std::shared_ptr<ClosingGate> gate);
  ~StatsLines();  // ends a running interval task without a summary
  StatsLines(const StatsLines&) = delete;
  StatsLines& operator=(const StatsLines&) = delete;

  // On the listener's thread, around each session.
  void publisherStarted();
  void publisherEnded();

  // The texts, for the figures between two snapshots `seconds` apart.
  static std::string intervalLine(const metrics::Snapshot& sessionStart, const metrics::Snapshot& previous,
                                  const metrics::Snapshot& now, double seconds);
  static std::string summaryLine(const metrics::Snapshot& sessionStart, const metrics::Snapshot& end,
                                 double seconds);

 private:
  void stopTask();

  const std::shared_ptr<const metrics::Counters> counters_;
  const std::chrono::nanoseconds interval_;
  const std::shared_ptr<ClosingGate> gate_;
  metrics::Snapshot sessionStart_;
  base::TimePoint startedAt_{};
  base::CancelToken stop_;
  std::thread task_;
};

}  // namespace feedgate
