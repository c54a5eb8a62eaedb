#pragma once
// AAC from the encoder (its AudioSpecificConfig, then raw frames) re-encoded
// as Opus: 48 kHz, 20 ms packets, mono or stereo as the source (more channels
// are mixed down to stereo). Other sample rates are converted with
// libswresample.
//
// The Opus packets follow the publisher's clock: the first frame anchors the
// timeline, later frames are checked against it. A frame that starts later
// than expected (a lost or skipped frame) gets up to 200 ms of silence in
// front of it, one that starts earlier loses its overlapping start, and a
// longer gap or a step back of a second or more starts a new timeline; so a
// packet's time stays within a few milliseconds of its frame's RTMP
// timestamp and the sound keeps its place against the picture.
//
// With in-band FEC on, each packet also carries a coarser copy of the frame
// before it, at the rate the viewers' reported loss calls for
// (expected_loss.h).

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/expected_loss.h"
#include "audio/opus_frame.h"
#include "base/result.h"

namespace audio {

struct AacToOpusOptions {
  // Opus in-band FEC (the meeting's answer has useinbandfec=1 for Opus).
  bool inbandFec = false;
};

struct AacToOpusStats {
  int sampleRate = 0;  // of the source, once a frame has been decoded
  int channels = 0;    // of the Opus stream, once a frame has been decoded
  std::int64_t framesSkipped = 0;
  std::int64_t silenceSamples = 0;  // 48 kHz samples put in for gaps
  std::int64_t droppedSamples = 0;  // 48 kHz samples cut for overlaps
  // As the Opus encoder reports them (OPUS_GET_INBAND_FEC,
  // OPUS_GET_PACKET_LOSS_PERC), once it has been made.
  int inbandFec = 0;
  int expectedLossPercent = 0;
};

class AacToOpus {
 public:
  // Fails when the config is not one the AAC decoder accepts
  // ("invalid AudioSpecificConfig"). With options.inbandFec, the encoder
  // expects the loss `expectedLoss` tells before each packet (null: none);
  // it must outlive the encoder.
  static base::Result<std::unique_ptr<AacToOpus>> create(std::span<const std::uint8_t> audioSpecificConfig,
                                                         const AacToOpusOptions& options = {},
                                                         const ExpectedLoss* expectedLoss = nullptr);
  ~AacToOpus();
  AacToOpus(const AacToOpus&) = delete;
  AacToOpus& operator=(const AacToOpus&) = delete;

  // Decodes one raw AAC frame whose RTMP time is `timeNs` and appends every
  // Opus packet completed by it to `out`. A frame the decoder rejects is
  // skipped and reported ("corrupt AAC frame: ..."); the next one goes on.
  base::Status push(std::span<const std::uint8_t> frame, std::int64_t timeNs, std::vector<OpusFrame>& out);

  const AacToOpusStats& stats() const;
  // The Opus encoder's look-ahead in 48 kHz samples (the packets' times
  // already allow for it).
  int lookahead() const;

  struct Impl;

 private:
  explicit AacToOpus(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace audio
