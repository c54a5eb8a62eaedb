#pragma once
// One decoder feeding several libx264 encoders, each at a fraction of the
// source's size and rate: the lower simulcast layers. The LayerEncoder runs
// one on its own thread. Private to video.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "video/transcoder.h"

namespace video {

struct LayerShape {
  int divisor = 2;  // each side 1/divisor of the source's, made even
  // Until a rate is set: this share of the source's measured bitrate, never
  // below the floor.
  double rateShare = 0.25;
  std::int64_t minBitrateBps = 150'000;
};

// transcode() appends one unit per layer for each picture, tagged with its
// layer; keyFrameNow asks every layer for one. setTarget does nothing.
class LayerTranscoder : public Transcoder {
 public:
  virtual std::size_t layers() const = 0;
  // From the next picture encoded in that layer; unknown layers are ignored.
  virtual void requestKeyFrame(std::size_t layer) = 0;
  // Zero: the layer's share of the source's rate again.
  virtual void setLayerRate(std::size_t layer, std::int64_t bitsPerSecond) = 0;
};

base::Result<std::unique_ptr<LayerTranscoder>> newLayerTranscoder(SourceCodec codec, const TranscoderSettings& settings,
                                                                  const std::vector<LayerShape>& layers);

}  // namespace video
