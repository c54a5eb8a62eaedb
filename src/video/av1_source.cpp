// AV1 into libavcodec's libdav1d decoder: the OBUs as they came, the
// record's sequence header put into a key frame that lacks one (after its
// temporal delimiter, if it has one), so decoding can start at any key frame.

#include "av1/codec_config.h"
#include "av1/obu.h"
#include "av1/sequence_header.h"
#include "video/source_format.h"

namespace video {

namespace {

class Av1Source final : public SourceFormat {
 public:
  const char* decoderName() const override { return "libdav1d"; }

  base::Status configure(std::span<const std::uint8_t> record) override {
    auto config = av1::parseCodecConfig(base::SharedBytes(base::Buffer(record.begin(), record.end())));
    if (!config) return tl::unexpected(config.error());
    sequenceHeader_ = {};
    picture_ = {};
    // configOBUs that do not split are left out: the key frames may still bring a header.
    auto obus = av1::splitObus(config->configObus);
    if (!obus) return base::ok();
    for (const auto& obu : *obus) {
      if (obu.type != av1::kObuSequenceHeader) continue;
      sequenceHeader_ = obu.whole;
      if (auto header = av1::parseSequenceHeader(obu.payload.span())) picture_ = {header->maxWidth, header->maxHeight};
      break;
    }
    return base::ok();
  }

  bool decoderInput(const AccessUnit& au, std::vector<std::uint8_t>& out, std::vector<base::SharedBytes>&) override {
    auto hasHeader = av1::hasObu(au.data, av1::kObuSequenceHeader);
    if (!hasHeader) return false;
    const auto data = au.data.span();
    if (!au.keyFrame || *hasHeader || sequenceHeader_.empty()) {
      out.insert(out.end(), data.begin(), data.end());
      return true;
    }
    std::size_t delimiter = 0;
    av1::ObuReader reader(au.data);
    if (auto first = reader.next(); first && *first && (*first)->type == av1::kObuTemporalDelimiter)
      delimiter = (*first)->whole.size();
    out.insert(out.end(), data.begin(), data.begin() + static_cast<std::ptrdiff_t>(delimiter));
    out.insert(out.end(), sequenceHeader_.span().begin(), sequenceHeader_.span().end());
    out.insert(out.end(), data.begin() + static_cast<std::ptrdiff_t>(delimiter), data.end());
    return true;
  }

  PictureSize pictureSize() const override { return picture_; }

 private:
  base::SharedBytes sequenceHeader_;  // the whole OBU; empty: none in the record
  PictureSize picture_;
};

}  // namespace

std::unique_ptr<SourceFormat> newAv1Source() { return std::make_unique<Av1Source>(); }

}  // namespace video
