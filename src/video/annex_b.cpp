// Length-prefixed NAL units (H.264's and HEVC's) as the decoders take them.

#include "video/source_format.h"

namespace video {

// Turns length-prefixed NAL units into start-code ones, appended to the caller's buffer so that
// several calls can build up one decoder input.
void appendStartCodeUnit(std::span<const std::uint8_t> unit, std::vector<std::uint8_t>& out) {
  static constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};
  out.insert(out.end(), std::begin(kStartCode), std::end(kStartCode));
  out.insert(out.end(), unit.begin(), unit.end());
}

bool appendAnnexB(std::span<const std::uint8_t> data, std::size_t lengthSize, std::vector<std::uint8_t>& out) {
  const std::size_t before = out.size();
  std::size_t at = 0;
  while (at < data.size()) {
    std::size_t length = 0;
    if (data.size() - at < lengthSize) break;
    // Big-endian: the bytes 00 00 01 02 give 258.
    for (std::size_t i = 0; i < lengthSize; ++i) length = length << 8 | data[at + i];
    at += lengthSize;
    if (length > data.size() - at) break;
    // A zero length is stepped over, so no start code stands without a unit.
    if (length > 0) appendStartCodeUnit(data.subspan(at, length), out);
    at += length;
  }
  if (at == data.size()) return true;
  // Drops what this call appended; the caller's earlier bytes stay.
  out.resize(before);
  return false;
}

}  // namespace video
