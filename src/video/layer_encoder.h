#pragma once
// The lower simulcast layers of one feed: the encoder's own picture goes out
// as it came (the top layer) and this makes the ones beside it, at half and
// a quarter of its size each way, from one decode. Every access unit of the
// feed goes in without ever blocking the ingest; on the layer encoder's own
// thread it is decoded, scaled to each layer's size and encoded with libx264
// (as the re-encoder encodes: no B-frames, zero latency, a one-second VBV),
// and each layer's units come out through the sink, on that thread.
//
// A layer's key frames are where the source has them (so a viewer can be
// switched between layers at the same picture), every
// TranscoderSettings::keyFrameIntervalNs without one, and on request.
// The sizes follow the source's: a key frame that brings another size starts
// each layer again at its share of it.
//
// Bounded as the Reencoder is (its ReencoderOptions, and its code): past
// them the waiting units are dropped and so is the input up to the next key
// frame; the owner hears of the first time of each cause only. Pictures
// larger than TranscoderSettings::maxPixels are not decoded, so such a feed
// has no lower layers (no error: the top layer still goes out).

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "video/access_unit.h"
#include "video/reencoder.h"
#include "video/transcoder.h"

namespace video {

// The layers made here, largest first, as EncodedAccessUnit::layer tells them.
constexpr std::size_t kHalfSizeLayer = 0;
constexpr std::size_t kQuarterSizeLayer = 1;
constexpr std::size_t kLowerLayers = 2;

struct LayerEncoderOptions {
  ReencoderOptions bounds;      // lag, units and bytes waiting, as the re-encoder's
  TranscoderSettings encoding;  // preset, key frame interval, threads, picture limit
};

class LayerEncoder {
 public:
  // Takes each unit made, its layer in EncodedAccessUnit::layer; false when
  // whatever is behind it has ended (the layer encoder then stops).
  using Sink = Reencoder::Sink;
  // Called on the pushing thread the first time input is dropped for each cause.
  using Dropping = Reencoder::Dropping;

  // Fails when the decoder cannot be set up.
  static base::Result<std::unique_ptr<LayerEncoder>> create(SourceCodec codec, Sink sink, Dropping dropping = {},
                                                            LayerEncoderOptions options = {});
  ~LayerEncoder();  // stop() and join
  LayerEncoder(const LayerEncoder&) = delete;
  LayerEncoder& operator=(const LayerEncoder&) = delete;

  // Both never block. Every unit is encoded, whether or not it is marked
  // decodeOnly: the layers need each picture.
  void configure(base::SharedBytes decoderConfig);
  void push(AccessUnit au);

  // From any thread, never blocking; layers past the last are ignored.
  // A viewer's picture-loss request: the layer's next picture is a key frame.
  void requestKeyFrame(std::size_t layer);
  // The layer's rate from its next picture, in the same stream (no key
  // frame), taken as 50 kbit/s to 50 Mbit/s; zero gives it back its share of
  // the feed's measured bitrate (a quarter for half size, a twelfth for
  // quarter size, with a floor).
  void setTarget(std::size_t layer, std::int64_t bitsPerSecond);

  // As the Reencoder's: stop drops what waits, finish encodes it first.
  void stop();
  void finish();

  // False once the thread has ended on its own (the encoders failed or the
  // sink refused); `failure()` then tells an encoder's error.
  bool running() const;
  std::optional<base::Error> failure() const;
  std::uint64_t droppedUnits() const;  // on the pushing thread

 private:
  struct Controls;    // what any thread asks of the layers
  class Controlled;   // the transcoder on the thread, taking up the Controls

  LayerEncoder(std::shared_ptr<Controls> controls, std::unique_ptr<Transcoder> transcoder, Sink sink, Dropping dropping,
               const ReencoderOptions& bounds);

  std::shared_ptr<Controls> controls_;
  Reencoder reencoder_;
};

}  // namespace video
