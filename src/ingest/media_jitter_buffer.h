#pragma once
// The media jitter buffer: holds a publisher's RTP packets, video and sound,
// back and writes each to its track on a 10 ms tick, releasing the oldest held packet
// once the newest held one is at least the delay later in RTP time (the
// release rule, release_rule.h). Access units therefore leave whole,
// and the newest one never leaves while it is the newest.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "base/channel.h"
#include "ingest/release_rule.h"
#include "rtp/rtp_packet.h"
#include "rtp/rtp_writer.h"

namespace ingest {

// Where released packets go: the conference client's video track (and with
// sound on, its audio track).
using WebrtcSender = rtp::RTPWriter;

// The tracks a unit can be for; each has its own sender. With simulcast the
// lower layers of the video are tracks of their own (half size first).
inline constexpr std::size_t kVideoTrack = 0;
inline constexpr std::size_t kAudioTrack = 1;
inline constexpr std::size_t kFirstLayerTrack = 2;
inline constexpr std::size_t kLayerTracks = 2;
inline constexpr std::size_t kTracks = kFirstLayerTrack + kLayerTracks;

inline constexpr std::int64_t kJitterTickNs = 10'000'000;

// One item of packetsCh_: the RTP packets of one unit (an access unit), in
// order, all at one position on the media clock (release_rule.h). One
// hand-over per unit instead of one per packet.
struct MediaUnit {
  std::vector<rtp::Packet> packets;
  std::uint32_t clock = 0;  // video: the packets' RTP timestamp
  std::size_t track = kVideoTrack;
};

// One place: the session runs at most one access unit ahead of the jitter
// task, so a slow track slows the reading of the publisher's stream.
inline constexpr std::size_t kPacketsChCapacity = 1;

// What the jitter task reports as it goes, for the statistics: read from
// other threads, written only by the task (relaxed atomics, no lock).
struct JitterGauges {
  std::atomic<std::int64_t> heldSpanMs{0};  // RTP time from the oldest to the newest held packet
  std::atomic<std::uint64_t> dropped{0};    // packets dropped unsent: over the bound, or held at the end
};

// What jitterLoop waits on: the next unit from the queue or the next tick,
// whichever comes first.
class JitterTicker {
 public:
  enum class Event { Unit, Tick, Closed };
  virtual ~JitterTicker() = default;
  // Unit: `unit` holds it. Closed: the queue is closed and empty.
  virtual Event wait(base::Channel<MediaUnit>& queue, std::optional<MediaUnit>& unit) = 0;
  virtual void stop() {}
  // Told before each wait whether a tick could release anything now. When
  // it could not, nothing changes that until a unit arrives, so a ticker
  // may sleep through those ticks instead of waking for nothing.
  virtual void releasePending(bool) {}
};

// Ticks every `periodNs` on the steady clock. A due tick is taken before a
// waiting unit, so a publisher pushing flat out cannot starve the releases;
// ticks missed while writing are skipped, not bunched. While no release is
// pending it waits for a unit alone; the ticks it sleeps through keep their
// 10 ms grid.
class SteadyTicker final : public JitterTicker {
 public:
  explicit SteadyTicker(std::int64_t periodNs = kJitterTickNs);
  Event wait(base::Channel<MediaUnit>& queue, std::optional<MediaUnit>& unit) override;
  void stop() override { stopped_ = true; }
  void releasePending(bool pending) override { pending_ = pending; }

 private:
  base::Clock::duration period_;
  base::TimePoint next_;
  base::CancelToken never_;
  bool stopped_ = false;
  bool pending_ = true;
  bool slept_ = false;  // the last wait ignored ticks
};

// The jitter task's body: each unit's packets are held on arrival (nothing is
// written then) and the release rule runs on every tick. Returns when the
// queue is closed and drained, or after a write failed ("Failed to send
// rtp-packte:" and the error). Either way the held packets are dropped and
// "jitterLoop done" is logged last. Returns the sequence number of the last
// packet written, if any.
std::optional<std::uint16_t> jitterLoop(base::Channel<MediaUnit>& queue, WebrtcSender& sender,
                                        std::int64_t delay, JitterTicker& ticker, JitterGauges* gauges = nullptr);

// The same for several tracks paced by one rule: each track's release of a
// tick goes to its own sender (null: the track takes no units), video first.
// Returns the last sequence number written per track.
using JitterSenders = std::array<WebrtcSender*, kTracks>;
using LastWritten = std::array<std::optional<std::uint16_t>, kTracks>;
LastWritten jitterLoop(base::Channel<MediaUnit>& queue, const JitterSenders& senders, std::int64_t delay,
                       JitterTicker& ticker, JitterGauges* gauges = nullptr);

class MediaJitterBuffer {
 public:
  // Starts the jitter task at once on its own thread. With `audioSender`
  // the buffer also takes units for kAudioTrack, and with `layerSenders`
  // (at most kLayerTracks) for the layer tracks from kFirstLayerTrack on,
  // paced by the same rule.
  MediaJitterBuffer(std::shared_ptr<WebrtcSender> sender, std::int64_t delay,
                    std::unique_ptr<JitterTicker> ticker, std::shared_ptr<WebrtcSender> audioSender = nullptr,
                    std::vector<std::shared_ptr<WebrtcSender>> layerSenders = {});
  // Closes the buffer if that has not happened yet.
  ~MediaJitterBuffer();
  MediaJitterBuffer(const MediaJitterBuffer&) = delete;
  MediaJitterBuffer& operator=(const MediaJitterBuffer&) = delete;

  // Puts one access unit's packets into packetsCh_, waiting while it is full.
  // False once the buffer takes no more: it was closed, or its task ended on
  // a write error (the task closes packetsCh_ when it ends, which also wakes a
  // waiting push).
  bool push(MediaUnit unit);

  // Closes packetsCh_ and waits for the jitter task to end. Idempotent.
  void close();

  // After close(): the sequence number of the last packet written to the
  // track, if any.
  std::optional<std::uint16_t> lastWrittenSequence(std::size_t track = kVideoTrack) const {
    return lastWritten_[track];
  }

  const JitterGauges& gauges() const { return gauges_; }

 private:
  base::Channel<MediaUnit> packetsCh_{kPacketsChCapacity};
  std::shared_ptr<WebrtcSender> sender_;
  std::shared_ptr<WebrtcSender> audioSender_;
  std::vector<std::shared_ptr<WebrtcSender>> layerSenders_;
  std::unique_ptr<JitterTicker> ticker_;
  JitterGauges gauges_;
  LastWritten lastWritten_;  // set by the task as it ends
  std::thread task_;                         // joined by close()
};

// `delay` in nanoseconds (the delay setting in ms x 1,000,000); 0 or less
// releases all held packets but the newest on every tick. Cannot fail.
std::unique_ptr<MediaJitterBuffer> newMediaJitterBuffer(
    std::shared_ptr<WebrtcSender> sender, std::int64_t delay, std::shared_ptr<WebrtcSender> audioSender = nullptr,
    std::vector<std::shared_ptr<WebrtcSender>> layerSenders = {});

}  // namespace ingest
