#include "video/layer_encoder.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "video/layer_transcoder.h"

namespace video {

namespace {

// The layers' rates while nobody sets them. A layer has a quarter and a
// sixteenth of the source's pixels; smaller pictures need more bits per
// pixel for the same look (less of each is flat area the encoder predicts),
// so the shares are larger than the pixel ratios: a quarter and a twelfth.
// From a 2.5 Mbit/s 720p30 feed that is 625 kbit/s at 640x360 and 208
// kbit/s at 320x180, about what WebRTC senders give those sizes. The floors
// keep a feed of a few hundred kbit/s from starving its layers.
constexpr std::array<LayerShape, kLowerLayers> kLayers = {{
    {2, 1.0 / 4, 150'000},
    {4, 1.0 / 12, 60'000},
}};

}  // namespace

// What any thread asks of the layers, taken up by the thread before each unit.
struct LayerEncoder::Controls {
  std::array<std::atomic<bool>, kLowerLayers> keyFrame{};
  std::array<std::atomic<std::int64_t>, kLowerLayers> rate{};
};

class LayerEncoder::Controlled final : public Transcoder {
 public:
  Controlled(std::unique_ptr<LayerTranscoder> layers, std::shared_ptr<Controls> controls)
      : layers_(std::move(layers)), controls_(std::move(controls)) {}

  base::Status configure(std::span<const std::uint8_t> decoderConfig) override {
    return layers_->configure(decoderConfig);
  }

  base::Status transcode(const AccessUnit& au, bool keyFrameNow, std::vector<EncodedAccessUnit>& out) override {
    for (std::size_t i = 0; i < kLowerLayers; ++i) {
      if (controls_->keyFrame[i].exchange(false)) layers_->requestKeyFrame(i);
      if (const std::int64_t rate = controls_->rate[i].load(); rate != applied_[i]) {
        applied_[i] = rate;
        layers_->setLayerRate(i, rate);
      }
    }
    return layers_->transcode(au, keyFrameNow, out);
  }

  base::Status flush(std::vector<EncodedAccessUnit>& out) override { return layers_->flush(out); }

 private:
  const std::unique_ptr<LayerTranscoder> layers_;
  const std::shared_ptr<Controls> controls_;
  std::array<std::int64_t, kLowerLayers> applied_{};  // the thread's
};

base::Result<std::unique_ptr<LayerEncoder>> LayerEncoder::create(SourceCodec codec, Sink sink, Dropping dropping,
                                                                 LayerEncoderOptions options) {
  auto layers = newLayerTranscoder(codec, options.encoding, {kLayers.begin(), kLayers.end()});
  if (!layers) return tl::unexpected(layers.error());
  auto controls = std::make_shared<Controls>();
  auto transcoder = std::make_unique<Controlled>(std::move(*layers), controls);
  return std::unique_ptr<LayerEncoder>(new LayerEncoder(std::move(controls), std::move(transcoder), std::move(sink),
                                                        std::move(dropping), options.bounds));
}

LayerEncoder::LayerEncoder(std::shared_ptr<Controls> controls, std::unique_ptr<Transcoder> transcoder, Sink sink,
                           Dropping dropping, const ReencoderOptions& bounds)
    : controls_(std::move(controls)), reencoder_(std::move(transcoder), std::move(sink), std::move(dropping), bounds) {}

LayerEncoder::~LayerEncoder() = default;

void LayerEncoder::configure(base::SharedBytes decoderConfig) { reencoder_.configure(std::move(decoderConfig)); }

void LayerEncoder::push(AccessUnit au) {
  au.decodeOnly = false;
  reencoder_.push(std::move(au));
}

void LayerEncoder::requestKeyFrame(std::size_t layer) {
  if (layer < kLowerLayers) controls_->keyFrame[layer].store(true);
}

void LayerEncoder::setTarget(std::size_t layer, std::int64_t bitsPerSecond) {
  if (layer < kLowerLayers) controls_->rate[layer].store(std::max<std::int64_t>(0, bitsPerSecond));
}

void LayerEncoder::stop() { reencoder_.stop(); }
void LayerEncoder::finish() { reencoder_.finish(); }
bool LayerEncoder::running() const { return reencoder_.running(); }
std::optional<base::Error> LayerEncoder::failure() const { return reencoder_.failure(); }
std::uint64_t LayerEncoder::droppedUnits() const { return reencoder_.droppedUnits(); }

}  // namespace video
