/*
 * Converts between the hvcC record and the parameter sets inside it. Parsing walks the record with
 * one byte offset and keeps its units as views, which firstUnit searches by the type in each
 * unit's own header. Building checks and measures the sets, parses the first SPS for the format
 * fields, then appends bytes in the record's order. Two small functions turn the numeric profile
 * and level into text.
 */
#include "hevc/decoder_config.h"

#include <algorithm>
#include <string>

#include "h264/bit_reader.h"
#include "hevc/sps.h"

namespace hevc {

namespace {

// configurationVersion through lengthSizeMinusOne, then numOfArrays.
constexpr std::size_t kFixedSize = 22;

tl::unexpected<base::Error> ended(const char* field, std::size_t at) {
  return base::failf("HEVC decoder configuration: ends in %s at byte %d", field, at);
}

}  // namespace

// Each bounds check compares size - at with what is needed. The offset moves on only after such a
// check, so it stays at or below size and the unsigned subtraction cannot wrap.
base::Result<DecoderConfig> parseDecoderConfig(const base::SharedBytes& record) {
  const std::uint8_t* d = record.data();
  const std::size_t size = record.size();
  if (size < 1) return ended("configurationVersion", 0);
  if (d[0] != 1) return base::failf("HEVC decoder configuration: version %d, not 1", d[0]);
  // Past this check bytes 0 to 22 exist, so the fixed fields and the array count are read without
  // further tests.
  if (size < kFixedSize + 1) return ended("the header", size);
  DecoderConfig c;
  c.highTier = (d[1] >> 5) & 1;
  c.profileIdc = d[1] & 0x1F;
  c.levelIdc = d[12];
  c.chromaFormat = d[16] & 0x03;
  c.bitDepthLuma = static_cast<std::uint8_t>((d[17] & 0x07) + 8);
  const std::size_t lengthSizeMinusOne = d[21] & 0x03;
  if (lengthSizeMinusOne == 2) return base::fail("HEVC decoder configuration: NAL unit lengths of 3 bytes");
  c.lengthSize = lengthSizeMinusOne + 1;
  const std::size_t arrays = d[22];
  std::size_t at = kFixedSize + 1;
  for (std::size_t a = 0; a < arrays; ++a) {
    if (size - at < 3) return ended("an array header", at);
    // The array's type byte at d[at] is passed over; the count is big-endian, so 0x01 0x02 is 258.
    const std::size_t count = std::size_t{d[at + 1]} << 8 | d[at + 2];
    at += 3;
    for (std::size_t i = 0; i < count; ++i) {
      if (size - at < 2) return ended("a NAL unit length", at);
      const std::size_t length = std::size_t{d[at]} << 8 | d[at + 1];
      at += 2;
      if (size - at < length) return ended("a NAL unit", at);
      if (c.units.size() == kMaxRecordUnits)
        return base::failf("HEVC decoder configuration: more than %d NAL units", kMaxRecordUnits);
      if (length > 0) c.units.push_back(record.sub(at, length));
      at += length;
    }
  }
  return c;
}

base::Result<base::Buffer> buildDecoderConfig(std::span<const std::span<const std::uint8_t>> vps,
                                              std::span<const std::span<const std::uint8_t>> sps,
                                              std::span<const std::span<const std::uint8_t>> pps) {
  constexpr std::size_t kMaxVps = 16, kMaxSps = 16, kMaxPps = 64, kMaxSetSize = 0xFFFF;
  // After the NAL header: the SPS's first byte, then the general profile,
  // tier and level (12 bytes), which the record repeats as they are.
  constexpr std::size_t kNalHeader = 2, kProfileTierLevel = 12;
  // sps.front() below relies on this refusal of empty lists.
  if (vps.empty() || sps.empty() || pps.empty()) return base::fail("HEVC decoder configuration: no VPS, SPS or PPS");
  if (vps.size() > kMaxVps || sps.size() > kMaxSps || pps.size() > kMaxPps)
    return base::fail("HEVC decoder configuration: too many parameter sets");
  // The exact output size: 23 fixed bytes, 3 per array and 2 before each set. A VPS of 24 bytes,
  // an SPS of 40 and a PPS of 7 make 23 + 9 + 6 + 71 = 109.
  std::size_t total = kFixedSize + 1;
  for (const auto& list : {vps, sps, pps}) {
    total += 3;
    for (const auto& set : list) {
      if (set.size() > kMaxSetSize) return base::fail("HEVC decoder configuration: parameter set too large");
      total += 2 + set.size();
    }
  }
  auto parsed = parseSps(sps.front());
  if (!parsed) return base::fail("HEVC decoder configuration: " + parsed.error().message());
  // Only three bits hold the depth less 8. A depth of 16 would give 8, whose bit is already set in
  // 0xF8, and would read back as depth 8.
  if (parsed->bitDepthLuma > 15 || parsed->bitDepthChroma > 15)
    return base::fail("HEVC decoder configuration: bit depth over 15");
  // The SPS parsed, so its RBSP holds the profile, tier and level.
  const auto rbsp = h264::unescapeRbsp(sps.front().subspan(kNalHeader, std::min(sps.front().size() - kNalHeader,
                                                                                   std::size_t{32})));
  base::Buffer out;
  out.reserve(total);
  out.push_back(1);
  // Byte 0 holds the VPS id, sub-layer count and nesting flag, so the copy starts at byte 1 and
  // needs 13 unescaped bytes. Unescaping removes at most one byte in three, so the 32 taken above
  // are enough.
  out.insert(out.end(), rbsp.begin() + 1, rbsp.begin() + 1 + kProfileTierLevel);
  // No spatial segmentation or parallelism declared, reserved bits set.
  for (std::uint8_t b : {std::uint8_t{0xF0}, std::uint8_t{0x00}, std::uint8_t{0xFC}}) out.push_back(b);
  out.push_back(static_cast<std::uint8_t>(0xFC | parsed->chromaFormatIdc));
  out.push_back(static_cast<std::uint8_t>(0xF8 | (parsed->bitDepthLuma - 8)));
  out.push_back(static_cast<std::uint8_t>(0xF8 | (parsed->bitDepthChroma - 8)));
  out.push_back(0);  // no average frame rate
  out.push_back(0);
  // No constant frame rate declared; the SPS's temporal layers and nesting; lengths of 4 bytes.
  out.push_back(static_cast<std::uint8_t>((parsed->maxSubLayersMinus1 + 1) << 3 | parsed->temporalIdNesting << 2 | 3));
  out.push_back(3);
  // The order must match the lists in the loop below, since t pairs them by position.
  const std::uint8_t types[] = {kNalVps, kNalSps, kNalPps};
  std::size_t t = 0;
  for (const auto& list : {vps, sps, pps}) {
    // Not declared complete: the stream repeats its sets in-band.
    out.push_back(types[t++]);
    out.push_back(static_cast<std::uint8_t>(list.size() >> 8));
    out.push_back(static_cast<std::uint8_t>(list.size()));
    for (const auto& set : list) {
      out.push_back(static_cast<std::uint8_t>(set.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(set.size()));
      out.insert(out.end(), set.begin(), set.end());
    }
  }
  return out;
}

// A unit of one byte is passed over, because HEVC's header takes two.
base::SharedBytes firstUnit(const DecoderConfig& config, std::uint8_t type) {
  for (const auto& u : config.units)
    if (u.size() >= 2 && nalType(u[0]) == type) return u;
  return {};
}

std::string profileName(std::uint8_t profileIdc) {
  switch (profileIdc) {
    case 1:
      return "Main";
    case 2:
      return "Main 10";
    case 3:
      return "Main Still Picture";
    case 4:
      return "Range Extensions";
    case 5:
      return "High Throughput";
    case 9:
      return "Screen Content Coding";
    default:
      return "profile " + std::to_string(profileIdc);
  }
}

// A tenth of a level is 3 units: 93 gives 3 and a remainder of 3, so "3.1", while 120 leaves no
// remainder and gives "4".
std::string levelName(std::uint8_t levelIdc) {
  const int major = levelIdc / 30, minor = levelIdc % 30 / 3;
  return minor == 0 ? std::to_string(major) : std::to_string(major) + "." + std::to_string(minor);
}

}  // namespace hevc
