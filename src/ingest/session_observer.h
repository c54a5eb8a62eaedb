#pragma once
// What ingest reports as it goes, to whoever keeps the figures (the
// application wires it to its metrics). Called on the listener's, a
// preparing and the jitter task's threads, so implementations must be
// thread-safe and must not block.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace ingest {

// How the video leaves for the meeting, and why.
enum class VideoMode { PassThrough, ReencodeBFrames, ReencodeCodec, ReencodeAlways, ReencodeBandwidth };

struct VideoOutput {
  VideoMode mode = VideoMode::PassThrough;
  std::int64_t targetBps = 0;  // aimed under the feed for the viewers' path; 0: the feed's own rate
  std::uint32_t width = 0;     // of the pictures sent
  std::uint32_t height = 0;
  std::uint32_t lowerLayers = 0;  // simulcast layers sent beside it
  bool operator==(const VideoOutput&) const = default;
};

class SessionObserver {
 public:
  virtual ~SessionObserver() = default;
  // A publisher was refused for a wrong stream key.
  virtual void publisherRefused() = 0;
  virtual void sessionStarted() = 0;
  virtual void sessionEnded() = 0;
  // One access unit in from the publisher; the time since the previous key
  // frame when this one is a key frame and there was one.
  virtual void accessUnit(std::size_t bytes, bool keyFrame, std::optional<std::int64_t> keyFrameIntervalMs) = 0;
  virtual void pictureSize(std::uint32_t width, std::uint32_t height) = 0;
  // Packets the jitter buffer dropped since the last report, and the time it holds.
  virtual void jitterBuffer(std::uint64_t newlyDropped, std::int64_t heldMs) = 0;
  // Written to the video track.
  virtual void rtpSent(std::size_t packets, std::uint64_t payloadBytes) = 0;
  // Since the last report: key frames made for picture-loss requests while
  // the feed was forwarded, and requests that brought none of their own
  // (answered by one made for another, or by the encoder's).
  virtual void keyFramesOnRequest(std::uint64_t made, std::uint64_t coalesced) = 0;
  // The viewers' bandwidth estimate for the video, when it changes.
  virtual void bandwidthEstimate(std::int64_t bitsPerSecond) = 0;
  // How the video leaves, when that changes.
  virtual void videoOutput(const VideoOutput& output) = 0;
};

}  // namespace ingest
