#pragma once
// The encoder's sound for one publisher session, when --audio turns it on:
// AAC re-encoded as Opus, Opus forwarded as it is, each Opus packet made an
// RTP packet of the listener's audio stream with its place on the
// publisher's clock, kept beside the picture's (audio_timeline.h).
// Everything else is named once and dropped. A publisher with broken audio
// costs a few lines per session, not one per frame.

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "audio/aac_to_opus.h"
#include "audio/expected_loss.h"
#include "base/cancel.h"
#include "ingest/audio_timeline.h"
#include "rtmp/media_packet.h"
#include "rtp/rtp_packet.h"
#include "rtp/rtp_stream.h"
#include "rtp/rtp_writer.h"

namespace ingest {

struct AudioUnit {
  rtp::Packet packet;
  std::int64_t timeNs = 0;  // the publisher's clock, as the video's times
};

class SessionAudio {
 public:
  // `stream` is the listener's audio stream (Opus, 48 kHz), shared by its
  // sessions in turn. With encoder.inbandFec and a `track`, the loss its
  // receivers report is the AAC encoder's expected loss (the track's receiver
  // feedback handler is this object's until it goes).
  explicit SessionAudio(rtp::Stream& stream, const audio::AacToOpusOptions& encoder = {},
                        rtp::RTPWriter* track = nullptr);
  ~SessionAudio();
  SessionAudio(const SessionAudio&) = delete;
  SessionAudio& operator=(const SessionAudio&) = delete;

  // Appends the RTP packets the media packet gives (for most, none) to `out`.
  // Video and metadata are not its business and give nothing. `now` is when
  // the packet came in, against which the sound is paced.
  void handle(const rtmp::MediaPacket& p, std::vector<AudioUnit>& out, base::TimePoint now);
  void handle(const rtmp::MediaPacket& p, std::vector<AudioUnit>& out) { handle(p, out, base::Clock::now()); }

  // The time of each access unit as it is read, which the sound keeps to.
  void video(std::int64_t timeNs) { timeline_.video(timeNs); }

 private:
  void aacConfig(const rtmp::MediaPacket& p);
  void aacFrame(const rtmp::MediaPacket& p, std::vector<AudioUnit>& out);
  void opusFrame(const rtmp::MediaPacket& p, std::vector<AudioUnit>& out);
  void warnOnce(bool& warned, const std::string& line);

  rtp::Stream& stream_;
  const audio::AacToOpusOptions encoder_;
  rtp::RTPWriter* const track_;  // with a feedback handler of ours; null: none
  AudioTimeline timeline_;
  audio::ExpectedLoss expectedLoss_;  // the track's handler and aac_ use it
  std::unique_ptr<audio::AacToOpus> aac_;
  std::vector<std::uint8_t> aacConfig_;  // the config aac_ was made from
  std::vector<audio::OpusFrame> frames_;
  std::set<std::string> namedFormats_;
  bool warnedCorruptAac_ = false;
  bool warnedAacConfig_ = false;
  bool warnedAacWithoutConfig_ = false;
  bool warnedInvalidOpus_ = false;
  bool warnedOversizedOpus_ = false;
  bool warnedAhead_ = false;
};

}  // namespace ingest
