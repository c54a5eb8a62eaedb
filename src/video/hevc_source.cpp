// HEVC into libavcodec's decoder: NAL units with the record's length size
// to Annex B, the record's VPS, SPS and PPS before each key frame (the
// decoder also takes those a key frame carries itself).

#include <optional>

#include "hevc/decoder_config.h"
#include "hevc/sps.h"
#include "video/source_format.h"

namespace video {

namespace {

bool isParameterSet(const base::SharedBytes& unit) {
  const std::uint8_t type = hevc::nalType(unit[0]);
  return type == hevc::kNalVps || type == hevc::kNalSps || type == hevc::kNalPps;
}

class HevcSource final : public SourceFormat {
 public:
  const char* decoderName() const override { return "hevc"; }

  base::Status configure(std::span<const std::uint8_t> record) override {
    auto config = hevc::parseDecoderConfig(base::SharedBytes(base::Buffer(record.begin(), record.end())));
    if (!config) return tl::unexpected(config.error());
    config_ = std::move(*config);
    picture_ = {};
    if (auto sps = hevc::parseSps(hevc::firstUnit(*config_, hevc::kNalSps).span())) picture_ = {sps->width, sps->height};
    return base::ok();
  }

  bool decoderInput(const AccessUnit& au, std::vector<std::uint8_t>& out, std::vector<base::SharedBytes>&) override {
    const std::size_t before = out.size();
    if (au.keyFrame && config_) {
      for (const auto& unit : config_->units)
        if (isParameterSet(unit)) appendStartCodeUnit(unit.span(), out);
    }
    // Without a record the lengths are taken as 4 bytes, as encoders write them.
    if (appendAnnexB(au.data.span(), config_ ? config_->lengthSize : 4, out)) return true;
    out.resize(before);
    return false;
  }

  PictureSize pictureSize() const override { return picture_; }

 private:
  std::optional<hevc::DecoderConfig> config_;
  PictureSize picture_;
};

}  // namespace

std::unique_ptr<SourceFormat> newHevcSource() { return std::make_unique<HevcSource>(); }

}  // namespace video
