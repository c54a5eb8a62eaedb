#pragma once
// The bridge's live figures: plain atomic counters and gauges that the
// ingest path, the run sequence and the clients update as things happen, and
// that the statistics lines and the metrics endpoint read. Updates are
// relaxed atomic operations: nothing on the media path waits for a reader.

#include <atomic>
#include <cstdint>

namespace metrics {

enum class CallState : int { Starting = 0, Calling = 1, Connected = 2, Terminating = 3 };

// A consistent-enough copy for one report (each value read once).
struct Snapshot {
  CallState callState = CallState::Starting;
  bool publisherConnected = false;
  std::uint64_t sessionsStarted = 0;
  std::uint64_t publishersRefused = 0;
  std::uint64_t framesIn = 0;
  std::uint64_t keyFramesIn = 0;
  std::uint64_t bytesIn = 0;  // H.264 access-unit bytes from the publisher
  std::uint64_t rtpPacketsOut = 0;
  std::uint64_t rtpBytesOut = 0;  // RTP payload bytes written to the video track
  std::uint64_t packetsDropped = 0;
  std::int64_t jitterDepthMs = 0;
  std::uint64_t signalingRedials = 0;
  std::uint64_t restRequestFailures = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::int64_t keyFrameIntervalMs = 0;  // between the last two key frames; 0: not yet two
};

class Counters {
 public:
  Counters() = default;
  Counters(const Counters&) = delete;
  Counters& operator=(const Counters&) = delete;

  static void add(std::atomic<std::uint64_t>& c, std::uint64_t n = 1) { c.fetch_add(n, std::memory_order_relaxed); }
  template <typename T, typename V>
  static void set(std::atomic<T>& g, V v) {
    g.store(static_cast<T>(v), std::memory_order_relaxed);
  }

  Snapshot snapshot() const;

  std::atomic<int> callState{static_cast<int>(CallState::Starting)};
  std::atomic<bool> publisherConnected{false};
  std::atomic<std::uint64_t> sessionsStarted{0};
  std::atomic<std::uint64_t> publishersRefused{0};
  std::atomic<std::uint64_t> framesIn{0};
  std::atomic<std::uint64_t> keyFramesIn{0};
  std::atomic<std::uint64_t> bytesIn{0};
  std::atomic<std::uint64_t> rtpPacketsOut{0};
  std::atomic<std::uint64_t> rtpBytesOut{0};
  std::atomic<std::uint64_t> packetsDropped{0};
  std::atomic<std::int64_t> jitterDepthMs{0};
  std::atomic<std::uint64_t> signalingRedials{0};
  std::atomic<std::uint64_t> restRequestFailures{0};
  std::atomic<std::uint32_t> width{0};
  std::atomic<std::uint32_t> height{0};
  std::atomic<std::int64_t> keyFrameIntervalMs{0};
};

}  // namespace metrics
