#pragma once
// What differs between the codecs the re-encoder decodes: which libavcodec
// decoder takes them, and how the publisher's decoder configuration and
// access units become that decoder's input. The decoding loop and the
// encoder (h264_transcoder.cpp) are the same for all. Private to video.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"
#include "video/access_unit.h"
#include "video/picture_limit.h"
#include "video/transcoder.h"

namespace video {

class SourceFormat {
 public:
  virtual ~SourceFormat() = default;

  // libavcodec's name of the decoder: "h264", "hevc", "libdav1d".
  virtual const char* decoderName() const = 0;

  // The codec's decoder configuration record; kept for the key frames.
  virtual base::Status configure(std::span<const std::uint8_t> record) = 0;

  // Appends `au` as the decoder takes it (a key frame with the record's
  // parameter sets or sequence header in front) to `out`, and the SEI units
  // that travel with its picture to `carried`. False when `au` cannot be
  // read: it is skipped like any unit the decoder rejects.
  virtual bool decoderInput(const AccessUnit& au, std::vector<std::uint8_t>& out,
                            std::vector<base::SharedBytes>& carried) = 0;

  // By the configuration, for choosing the decoder's threads: the picture
  // size ({} when unknown) and the frame rate when it says.
  virtual PictureSize pictureSize() const = 0;
  virtual std::optional<double> framesPerSecond() const { return std::nullopt; }
};

std::unique_ptr<SourceFormat> newH264Source();
std::unique_ptr<SourceFormat> newHevcSource();
std::unique_ptr<SourceFormat> newAv1Source();

// Each NAL unit of length-prefixed `data` after a 4-byte start code, empty
// ones left out; false (and `out` as it was) when a length runs past the end.
bool appendAnnexB(std::span<const std::uint8_t> data, std::size_t lengthSize, std::vector<std::uint8_t>& out);
void appendStartCodeUnit(std::span<const std::uint8_t> unit, std::vector<std::uint8_t>& out);

}  // namespace video
