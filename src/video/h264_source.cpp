// H.264 into libavcodec's decoder: AVCC to Annex B, the cached SPS and PPS
// before each key frame, user-data SEI carried.

#include "h264/avcc.h"
#include "h264/decoder_config.h"
#include "h264/param_set_cache.h"
#include "h264/sps.h"
#include "video/carried_sei.h"
#include "video/source_format.h"

namespace video {

namespace {

// Keeps the parameter sets of the decoder configuration for two uses: they go into key frames on
// the way to the decoder, and the SPS yields picture size and frame rate. Before configure has
// cached an SPS, the size is the default one and the rate unknown.
class H264Source final : public SourceFormat {
 public:
  const char* decoderName() const override { return "h264"; }

  base::Status configure(std::span<const std::uint8_t> record) override {
    return h264::updateFromDecoderConfig(record, params_);
  }

  bool decoderInput(const AccessUnit& au, std::vector<std::uint8_t>& out,
                    std::vector<base::SharedBytes>& carried) override {
    auto units = h264::splitAvcc(au.data);
    // Returns before out or carried is touched.
    if (!units) return false;
    if (au.keyFrame) *units = h264::withParameterSets(std::move(*units), params_);
    for (const auto& unit : *units) {
      appendStartCodeUnit(unit.span(), out);
      // The decoder gets this SEI too; the carried one is for the re-encoded picture.
      if (isCarriedSei(unit.span())) carried.push_back(unit);
    }
    return true;
  }

  PictureSize pictureSize() const override {
    auto sps = cachedSps();
    return sps ? PictureSize{sps->width, sps->height} : PictureSize{};
  }

  std::optional<double> framesPerSecond() const override {
    auto sps = cachedSps();
    if (!sps || !sps->timing || sps->timing->numUnitsInTick == 0 || sps->timing->timeScale == 0) return std::nullopt;
    // A frame lasts two ticks: 60000 / (2 * 1001) is about 29.97.
    return sps->timing->timeScale / (2.0 * sps->timing->numUnitsInTick);
  }

 private:
  std::optional<h264::Sps> cachedSps() const {
    if (params_.sps.empty()) return std::nullopt;
    // Parsed anew on each call, so the answer follows the cache.
    auto sps = h264::parseSps(params_.sps.span());
    if (!sps) return std::nullopt;
    return *sps;
  }

  h264::ParamSetCache params_;
};

}  // namespace

std::unique_ptr<SourceFormat> newH264Source() { return std::make_unique<H264Source>(); }

}  // namespace video
