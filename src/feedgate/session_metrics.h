/*
 * Turns the reports of publisher sessions into updates of one shared set of counters, which the
 * bridge also hands to its metrics server and statistics lines. Counts of events are added up
 * across sessions, while figures that describe the current state are overwritten by the latest
 * report. A session's start resets what described the previous feed. The object keeps no state of
 * its own besides the pointer to the counters.
 */
#pragma once
// Ingest's reports, kept as the bridge's figures (metrics/families.h).

#include <memory>

#include "ingest/session_observer.h"
#include "metrics/counters.h"

namespace feedgate {

class SessionMetrics final : public ingest::SessionObserver {
 public:
  explicit SessionMetrics(std::shared_ptr<metrics::Counters> counters) : counters_(std::move(counters)) {}

  void publisherRefused() override { counters_->add(metrics::Metric::PublishersRefused); }
  void sessionStarted() override {
    counters_->add(metrics::Metric::SessionsStarted);
    // What describes one publisher's feed starts again with each.
    counters_->set(metrics::Metric::KeyFrameIntervalMs, 0);
    counters_->set(metrics::Metric::Width, 0);
    counters_->set(metrics::Metric::Height, 0);
    counters_->set(metrics::Metric::BandwidthEstimate, 0);
    // A default-made output replaces the last feed's mode, layers, bitrate and output size through
    // the same path as a real report.
    videoOutput({});
    counters_->set(metrics::Metric::PublisherConnected, 1);
  }
  // Picture size, key frame interval and the output figures keep their last values until the next
  // sessionStarted.
  void sessionEnded() override {
    counters_->set(metrics::Metric::JitterDepthMs, 0);
    counters_->set(metrics::Metric::PublisherConnected, 0);
  }
  void accessUnit(std::size_t bytes, bool keyFrame, std::optional<std::int64_t> keyFrameIntervalMs) override {
    counters_->add(metrics::Metric::FramesIn);
    counters_->add(metrics::Metric::BytesIn, static_cast<std::int64_t>(bytes));
    if (keyFrame) counters_->add(metrics::Metric::KeyFramesIn);
    // Without an interval the earlier value stays, which is the 0 from sessionStarted until a
    // first one is reported.
    if (keyFrameIntervalMs) counters_->set(metrics::Metric::KeyFrameIntervalMs, *keyFrameIntervalMs);
  }
  void pictureSize(std::uint32_t width, std::uint32_t height) override {
    counters_->set(metrics::Metric::Width, width);
    counters_->set(metrics::Metric::Height, height);
  }
  // The drops are added, so they must be those since the last report: 3 and then 2 make 5, where
  // running totals of 3 and 5 would make 8.
  void jitterBuffer(std::uint64_t newlyDropped, std::int64_t heldMs) override {
    counters_->add(metrics::Metric::PacketsDropped, static_cast<std::int64_t>(newlyDropped));
    counters_->set(metrics::Metric::JitterDepthMs, heldMs);
  }
  void rtpSent(std::size_t packets, std::uint64_t payloadBytes) override {
    counters_->add(metrics::Metric::RtpPacketsOut, static_cast<std::int64_t>(packets));
    counters_->add(metrics::Metric::RtpBytesOut, static_cast<std::int64_t>(payloadBytes));
  }
  // Both arguments are increments too, not totals.
  void keyFramesOnRequest(std::uint64_t made, std::uint64_t coalesced) override {
    counters_->add(metrics::Metric::KeyFramesMade, static_cast<std::int64_t>(made));
    counters_->add(metrics::Metric::KeyFrameRequestsCoalesced, static_cast<std::int64_t>(coalesced));
  }
  void bandwidthEstimate(std::int64_t bitsPerSecond) override {
    counters_->set(metrics::Metric::BandwidthEstimate, bitsPerSecond);
  }
  void videoOutput(const ingest::VideoOutput& output) override {
    counters_->set(metrics::Metric::VideoMode, static_cast<std::int64_t>(modeOf(output.mode)));
    counters_->set(metrics::Metric::SimulcastLayers, output.lowerLayers);
    counters_->set(metrics::Metric::VideoTargetBitrate, output.targetBps);
    counters_->set(metrics::Metric::OutputWidth, output.width);
    counters_->set(metrics::Metric::OutputHeight, output.height);
  }

 private:
  static metrics::VideoMode modeOf(ingest::VideoMode mode) {
    switch (mode) {
      case ingest::VideoMode::PassThrough:
        return metrics::VideoMode::PassThrough;
      case ingest::VideoMode::ReencodeBFrames:
        return metrics::VideoMode::ReencodeBFrames;
      case ingest::VideoMode::ReencodeCodec:
        return metrics::VideoMode::ReencodeCodec;
      case ingest::VideoMode::ReencodeAlways:
        return metrics::VideoMode::ReencodeAlways;
      case ingest::VideoMode::ReencodeBandwidth:
        return metrics::VideoMode::ReencodeBandwidth;
    }
    // Reached just for a value outside the enumerators; with no default case, compilers can warn
    // when a new mode is not handled above.
    return metrics::VideoMode::PassThrough;
  }

  // Must not be null: the methods use it unchecked.
  const std::shared_ptr<metrics::Counters> counters_;
};

}  // namespace feedgate
