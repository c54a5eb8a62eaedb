/*
 * Reports one publisher session at a time by subtracting counter snapshots. publisherStarted()
 * takes a baseline and launches a thread that wakes once per interval; rates come from the
 * difference to the previous snapshot, totals from the difference to the baseline.
 * publisherEnded() joins that thread before printing the summary, so no interval line can follow
 * it. Both kinds of line are printed through the gate.
 */
#include "feedgate/stats_lines.h"

#include <fmt/format.h>

#include "base/log.h"

namespace feedgate {

namespace {

double secondsBetween(base::TimePoint a, base::TimePoint b) {
  return std::chrono::duration<double>(b - a).count();
}

}  // namespace

StatsLines::StatsLines(std::shared_ptr<const metrics::Counters> counters, std::chrono::nanoseconds interval,
                       std::shared_ptr<ClosingGate> gate)
    : counters_(std::move(counters)), interval_(interval), gate_(std::move(gate)) {}

StatsLines::~StatsLines() { stopTask(); }

// After the join nothing else reads sessionStart_ and startedAt_, so the next session can
// overwrite them. Without a running task this does nothing, which lets the destructor follow
// publisherEnded().
void StatsLines::stopTask() {
  if (!task_.joinable()) return;
  stop_.cancel();
  task_.join();
}

void StatsLines::publisherStarted() {
  stopTask();
  sessionStart_ = counters_->snapshot();
  startedAt_ = base::Clock::now();
  // The old token may have been cancelled by stopTask(); the new task gets its own copy of a fresh
  // one.
  stop_ = base::CancelToken();
  task_ = std::thread([this, stop = stop_] {
    metrics::Snapshot previous = sessionStart_;
    base::TimePoint previousAt = startedAt_;
    // Deadlines count from the session's start, not from the last wake-up, so delays don't add up:
    // with 10 s they stay at 10, 20, 30 s. The rates divide by the time really measured between
    // snapshots.
    for (base::TimePoint next = startedAt_ + interval_;; next += interval_) {
      if (stop.waitUntil(next)) return;  // the publisher left
      const auto now = base::Clock::now();
      const metrics::Snapshot snap = counters_->snapshot();
      const std::string line = intervalLine(sessionStart_, previous, snap, secondsBetween(previousAt, now));
      gate_->whileOpen([&] { base::log::println(line); });
      previous = snap;
      previousAt = now;
    }
  });
}

void StatsLines::publisherEnded() {
  stopTask();
  const std::string line =
      summaryLine(sessionStart_, counters_->snapshot(), secondsBetween(startedAt_, base::Clock::now()));
  gate_->whileOpen([&] { base::log::println(line); });
}

std::string StatsLines::intervalLine(const metrics::Snapshot& start, const metrics::Snapshot& previous,
                                     const metrics::Snapshot& now, double seconds) {
  using metrics::Metric;
  // Counters are differences; gauges such as the picture size and jitter depth are read from `now`
  // directly.
  auto since = [&now](const metrics::Snapshot& then, Metric m) { return now[m] - then[m]; };
  const double fps = seconds > 0 ? static_cast<double>(since(previous, Metric::FramesIn)) / seconds : 0;
  // 2,500,000 bytes in 10 s: 2,500,000 * 8 / 1000 / 10 = 2000 kbit/s. With no elapsed time the
  // rate is 0 instead of a division by zero.
  const double kbps = seconds > 0 ? static_cast<double>(since(previous, Metric::BytesIn)) * 8 / 1000 / seconds : 0;
  const std::int64_t keyFrameMs = now[Metric::KeyFrameIntervalMs];
  const std::string keyFrames =
      keyFrameMs > 0 ? fmt::format("{:.2f} s", static_cast<double>(keyFrameMs) / 1000) : std::string("-");
  const std::string size =
      now[Metric::Width] > 0 ? fmt::format("{}x{}", now[Metric::Width], now[Metric::Height]) : std::string("-");
  const double kbpsOut =
      seconds > 0 ? static_cast<double>(since(previous, Metric::RtpBytesOut)) * 8 / 1000 / seconds : 0;
  const std::int64_t estimate = now[Metric::BandwidthEstimate];
  // Adding 500 rounds to the nearest: 1,499,600 gives 1500, where plain division would give 1499.
  const std::string estimated = estimate > 0 ? fmt::format("{} kbit/s", (estimate + 500) / 1000) : std::string("-");
  const std::string sizeOut = now[Metric::OutputWidth] > 0
                                  ? fmt::format("{}x{}", now[Metric::OutputWidth], now[Metric::OutputHeight])
                                  : std::string("-");
  const std::int64_t mode = now[Metric::VideoMode];
  // The mode indexes the name table, so a negative or too large value must be caught first; it
  // shows as "-".
  const char* modeName =
      mode >= 0 && static_cast<std::size_t>(mode) < metrics::kVideoModeNames.size() ? metrics::kVideoModeNames[mode] : "-";
  return fmt::format(
      "Stats: {:.1f} fps, {:.0f} kbit/s in, key frames every {}, {}, {} RTP packets sent, jitter buffer {} ms, "
      "{} packets dropped, {} NACKs received, {} packets retransmitted, {} retransmissions refused, "
      "estimate {}, {} at {:.0f} kbit/s out, {}{}",
      fps, kbps, keyFrames, size, since(start, Metric::RtpPacketsOut), now[Metric::JitterDepthMs],
      since(start, Metric::PacketsDropped), since(start, Metric::NacksReceived),
      since(start, Metric::PacketsRetransmitted), since(start, Metric::RetransmissionsRefused), estimated, sizeOut,
      kbpsOut, modeName,
      now[Metric::SimulcastLayers] > 0 ? fmt::format(", {} simulcast layers beside", now[Metric::SimulcastLayers])
                                       : std::string());
}

std::string StatsLines::summaryLine(const metrics::Snapshot& start, const metrics::Snapshot& end, double seconds) {
  using metrics::Metric;
  return fmt::format("Publisher left after {:.1f} s: {} frames, {} bytes, {} packets dropped", seconds,
                     end[Metric::FramesIn] - start[Metric::FramesIn], end[Metric::BytesIn] - start[Metric::BytesIn],
                     end[Metric::PacketsDropped] - start[Metric::PacketsDropped]);
}

}  // namespace feedgate
