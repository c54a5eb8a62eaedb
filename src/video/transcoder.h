#pragma once
// Decoding the publisher's video (H.264, HEVC or AV1) and encoding it again
// as H.264, one access unit at a time, on the caller's thread. The re-encoder runs one on its own thread;
// tests put slow or failing stand-ins in its place.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "base/result.h"
#include "video/access_unit.h"
#include "video/picture_limit.h"

namespace video {

// What the encoder aims at while the viewers' path is narrower than the feed.
// Zero: the transcoder's own choice (the source's measured bitrate; the source's size).
struct EncodeTarget {
  std::int64_t bitrateBps = 0;
  int width = 0;
  int height = 0;
  bool operator==(const EncodeTarget&) const = default;
};

class Transcoder {
 public:
  virtual ~Transcoder() = default;

  // The codec's decoder configuration record (AVC's with SPS and PPS, HEVC's,
  // AV1's); the decoder starts again with it at the next key frame.
  virtual base::Status configure(std::span<const std::uint8_t> decoderConfig) = 0;

  // Decodes `au` and appends what the encoder made of the pictures that came
  // out (none while the decoder still reorders, usually one). A key frame of
  // the source is encoded as a key frame; with `keyFrameNow` the next picture
  // encoded is one. An access unit the
  // decoder rejects is skipped, not an error; an error means this transcoder
  // cannot go on.
  virtual base::Status transcode(const AccessUnit& au, bool keyFrameNow, std::vector<EncodedAccessUnit>& out) = 0;

  // After the last unit: appends what the encoder makes of the pictures the
  // decoder still holds back, so a stretch of re-encoded units ends whole.
  // Nothing is transcoded after it.
  virtual base::Status flush(std::vector<EncodedAccessUnit>& out) {
    (void)out;
    return base::ok();
  }

  // Applies from the next picture encoded. A new rate goes on in the same
  // stream; a new size (never larger than the source, the source's aspect
  // kept) starts a new one: that picture is a key frame with its own SPS
  // and PPS. A zero size is the source's again, likewise.
  virtual void setTarget(const EncodeTarget& target) { (void)target; }
};

struct TranscoderSettings {
  // libx264 preset; tuned for zero latency on top (no B-frames, no
  // lookahead, sliced threads).
  const char* preset = "veryfast";
  std::int64_t keyFrameIntervalNs = 2'000'000'000;
  // Until the source's bitrate is measured (over the first seconds of
  // input), the rate is guessed from its picture size and frame rate.
  std::int64_t bitrateWindowNs = 2'000'000'000;
  // Slices encoded side by side. libx264's own choice (one per core and
  // more) waits for the slowest slice of every picture: on a busy machine
  // (15 cores, load 20) 1080p60 ran at 0.69x real time with it and 1.87x
  // with 4.
  int threads = 4;
  // The decoder refuses larger pictures (as paddedPixels counts them) before
  // it allocates them, whatever an SPS says.
  std::int64_t maxPixels = kMaxReencodePixels;
};

// The codecs the re-encoder decodes.
enum class SourceCodec { H264, Hevc, Av1 };
const char* sourceCodecName(SourceCodec codec);  // "H.264", "HEVC", "AV1"

// libavcodec's decoder of `codec` (hevc; AV1 through libdav1d), libswscale
// where the pictures are not 8-bit 4:2:0, libx264. Fails when the decoder
// cannot be set up.
base::Result<std::unique_ptr<Transcoder>> newTranscoder(SourceCodec codec, const TranscoderSettings& settings = {});

inline base::Result<std::unique_ptr<Transcoder>> newH264Transcoder(const TranscoderSettings& settings = {}) {
  return newTranscoder(SourceCodec::H264, settings);
}

}  // namespace video
