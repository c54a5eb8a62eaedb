#pragma once
// What the RTMP and SRT listeners share: the tracks and their RTP streams,
// the stream key, the refusal lines, and the one place a publisher is served
// in, whichever listener it came through.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/warning_limiter.h"
#include "ingest/publisher_session.h"
#include "ingest/stream_key.h"
#include "rtmp/packet_reader.h"
#include "rtp/rtp_stream.h"
#include "rtp/rtp_writer.h"

namespace ingest {

struct IngestOptions;

inline constexpr const char* kWrongKeyLine = "Publisher refused: wrong stream key";
inline constexpr const char* kBusyLine = "Publisher refused: another publisher is being served";

class IngestContext {
 public:
  // The video stream (and with options.audio and an audio track, the audio
  // stream) is made here, with the track's SSRC and payload type when the
  // track fixes them; each publisher's session uses it in turn, so sequence
  // numbers carry on from one publisher to the next.
  IngestContext(const IngestOptions& options, std::shared_ptr<rtp::RTPWriter> videoTrack,
                std::shared_ptr<rtp::RTPWriter> audioTrack);
  IngestContext(const IngestContext&) = delete;
  IngestContext& operator=(const IngestContext&) = delete;

  // Runs a prepared publisher's session and returns when it ended; when
  // another publisher is being served, refuses it with kBusyLine instead.
  void serve(rtmp::PacketReader& conn);
  // Whether a publisher is being served.
  bool busy() const { return serving_.load(std::memory_order_acquire); }
  // Whether `key` is the stream key; a wrong one is counted and told with
  // kWrongKeyLine. Thread-safe.
  bool admits(std::string_view key);
  // A refusal line through the same limiter: the first of each kind
  // written, the rest counted and summarised. Thread-safe.
  void refused(std::string_view line);
  // The same with a reason: `format` holds one %s, and is the kind.
  void refused(std::string_view format, const std::string& why);
  bool keyRequired() const { return key_.required(); }

 private:
  const SessionOptions sessionOptions_;
  const JitterBufferFactory newJitterBuffer_;
  const StreamKey key_;
  const std::shared_ptr<base::WarningLimiter> refusals_;
  const std::shared_ptr<SessionObserver> observer_;
  const std::function<void()> onStart_, onEnd_;
  std::shared_ptr<rtp::RTPWriter> videoTrack_, audioTrack_;
  // Used by the one session being served (serving_ orders them between the
  // listeners' threads).
  std::optional<rtp::Stream> videoStream_, audioStream_;
  std::vector<std::shared_ptr<rtp::RTPWriter>> layerTracks_;
  std::vector<std::optional<rtp::Stream>> layerStreams_;  // one per layer track
  std::atomic<bool> serving_{false};
};

}  // namespace ingest
