/*
 * Unpacks the av1C record's four fixed bytes into a CodecConfig, and packs the same layout from a
 * sequence header. Parsing keeps the bytes after the fixed part as a view on the record's buffer.
 * Building runs the OBU through ObuReader and parseSequenceHeader, then copies it whole behind the
 * four bytes. The two name functions turn the numeric profile and level into text.
 */
#include "av1/codec_config.h"

#include "av1/obu.h"
#include "av1/sequence_header.h"

namespace av1 {

namespace {

constexpr std::size_t kFixedSize = 4;
constexpr std::uint8_t kMarkerAndVersion = 0x81;
constexpr std::uint8_t kUnconstrainedLevel = 31;

}  // namespace

base::Result<CodecConfig> parseCodecConfig(const base::SharedBytes& record) {
  if (record.size() < kFixedSize) return base::failf("AV1 codec configuration: %d bytes, fewer than 4", record.size());
  if (record[0] != kMarkerAndVersion)
    return base::failf("AV1 codec configuration: marker and version 0x%02x, not 0x81", record[0]);
  CodecConfig c;
  c.profile = record[1] >> 5;
  c.levelIdx = record[1] & 0x1F;
  c.highTier = record[2] & 0x80;
  const bool highBitDepth = record[2] & 0x40, twelveBit = record[2] & 0x20;
  // The 12-bit flag counts only beside the high-bit-depth flag: 0x60 gives 12, 0x40 gives 10, and
  // 0x20 alone still gives 8.
  c.bitDepth = highBitDepth ? (twelveBit ? 12 : 10) : 8;
  c.monochrome = record[2] & 0x10;
  // The length check above keeps this subtraction from wrapping; a record of exactly 4 bytes gives
  // an empty view.
  c.configObus = record.sub(kFixedSize, record.size() - kFixedSize);
  return c;
}

base::Result<base::Buffer> buildCodecConfig(const base::SharedBytes& sequenceHeaderObu) {
  ObuReader reader(sequenceHeaderObu);
  auto obu = reader.next();
  if (!obu) return base::fail("AV1 codec configuration: " + obu.error().message());
  // Empty input gives no OBU and fails here too. Only the first OBU is looked at, so a temporal
  // delimiter ahead of the header is refused.
  if (!*obu || (*obu)->type != kObuSequenceHeader) return base::fail("AV1 codec configuration: no sequence header");
  auto header = parseSequenceHeader((*obu)->payload.span());
  if (!header) return base::fail("AV1 codec configuration: " + header.error().message());
  // A header cut short before its colour configuration: 8-bit 4:2:0, as the
  // decoder will find out from the OBU itself.
  const ColorConfig color = header->color.value_or(ColorConfig{});
  base::Buffer out;
  out.reserve(kFixedSize + (*obu)->whole.size());
  out.push_back(kMarkerAndVersion);
  out.push_back(static_cast<std::uint8_t>(header->profile << 5 | header->levelIdx));
  // An 8-bit 4:2:0 main-tier stream gives 0x0C, a 10-bit one 0x4C.
  out.push_back(static_cast<std::uint8_t>(header->highTier << 7 | (color.bitDepth > 8) << 6 |
                                          (color.bitDepth == 12) << 5 | color.monochrome << 4 |
                                          color.subsamplingX << 3 | color.subsamplingY << 2 |
                                          color.chromaSamplePosition));
  out.push_back(0);  // no initial presentation delay
  const auto whole = (*obu)->whole.span();
  out.insert(out.end(), whole.begin(), whole.end());
  return out;
}

std::string profileName(std::uint8_t profile) {
  switch (profile) {
    case 0:
      return "Main";
    case 1:
      return "High";
    case 2:
      return "Professional";
    default:
      return "profile " + std::to_string(profile);
  }
}

std::string levelName(std::uint8_t levelIdx) {
  if (levelIdx == kUnconstrainedLevel) return "unconstrained";
  // Each major level has four minor steps, starting at 2.0: index 13 gives 2 + 3 and remainder 1,
  // so "5.1".
  return std::to_string(2 + levelIdx / 4) + "." + std::to_string(levelIdx % 4);
}

}  // namespace av1
