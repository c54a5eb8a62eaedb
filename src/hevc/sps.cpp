/*
 * Reads the front part of an HEVC SPS into the picture's properties. parseSps strips the NAL
 * header and escape bytes, then takes the fields from one BitReader strictly in bitstream order,
 * because a field's position depends on the lengths of those before it. readProfileTierLevel moves
 * the same reader across the profile block, whose length varies with the sub-layers. A failed read
 * ends the parse with an error; the size and depth checks come after the last field.
 */
#include "hevc/sps.h"

#include <optional>

#include "h264/bit_reader.h"
#include "hevc/decoder_config.h"

namespace hevc {

namespace {

constexpr std::size_t kNalHeaderSize = 2;
constexpr unsigned kGeneralProfileBits = 88;  // space, tier, idc, 32 compatibility flags, 48 of constraints
constexpr unsigned kSubLayerProfileBits = 88;
constexpr unsigned kLevelBits = 8;
constexpr std::uint32_t kMaxBitDepth = 16;

// Takes 32 bits at a time and the remainder last: 80 bits go as 32, 32 and 16.
bool skip(h264::BitReader& r, unsigned count) {
  for (; count > 32; count -= 32)
    if (!r.bits(32)) return false;
  return count == 0 || r.bits(count).has_value();
}

// profile_tier_level(1, maxSubLayersMinus1): the general profile and level
// read, the sub-layers' skipped.
bool readProfileTierLevel(h264::BitReader& r, unsigned maxSubLayersMinus1, Sps& sps) {
  auto head = r.bits(8);  // profile space, tier flag, profile idc
  if (!head) return false;
  sps.profileIdc = static_cast<std::uint8_t>(*head & 0x1F);
  if (!skip(r, kGeneralProfileBits - 8)) return false;
  auto level = r.bits(kLevelBits);
  if (!level) return false;
  sps.levelIdc = static_cast<std::uint8_t>(*level);
  // The caller refuses more than 6, so eight entries are enough. All the presence flags come
  // before the first sub-layer's data, so they have to be remembered.
  bool profilePresent[8] = {}, levelPresent[8] = {};
  for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
    auto p = r.flag(), l = r.flag();
    if (!p || !l) return false;
    profilePresent[i] = *p;
    levelPresent[i] = *l;
  }
  // The flag pairs are padded to eight whenever there is a sub-layer: with 2 of them, 4 flag bits
  // and 12 skipped make 16.
  if (maxSubLayersMinus1 > 0 && !skip(r, 2 * (8 - maxSubLayersMinus1))) return false;
  for (unsigned i = 0; i < maxSubLayersMinus1; ++i) {
    if (profilePresent[i] && !skip(r, kSubLayerProfileBits)) return false;
    if (levelPresent[i] && !skip(r, kLevelBits)) return false;
  }
  return true;
}

}  // namespace

base::Result<Sps> parseSps(std::span<const std::uint8_t> nal) {
  if (nal.size() < kNalHeaderSize || nalType(nal[0]) != kNalSps) return base::fail("HEVC SPS: not an SPS");
  const auto rbsp = h264::unescapeRbsp(nal.subspan(kNalHeaderSize));
  h264::BitReader r(rbsp);
  const auto ended = base::fail("HEVC SPS: ends early");
  auto head = r.bits(8);  // vps id (4), max sub layers minus 1 (3), temporal id nesting (1)
  if (!head) return ended;
  const unsigned maxSubLayersMinus1 = (*head >> 1) & 0x07;
  if (maxSubLayersMinus1 > 6) return base::fail("HEVC SPS: more than 7 sub-layers");
  Sps sps;
  sps.maxSubLayersMinus1 = static_cast<std::uint8_t>(maxSubLayersMinus1);
  sps.temporalIdNesting = *head & 1;
  if (!readProfileTierLevel(r, maxSubLayersMinus1, sps)) return ended;
  // The SPS id is read only to get past it to the chroma format.
  auto id = r.ue();
  auto chroma = r.ue();
  if (!id || !chroma) return ended;
  if (*chroma > 3) return base::failf("HEVC SPS: chroma format %d", *chroma);
  sps.chromaFormatIdc = *chroma;
  bool separatePlanes = false;
  if (*chroma == 3) {
    auto f = r.flag();
    if (!f) return ended;
    separatePlanes = *f;
  }
  auto width = r.ue(), height = r.ue();
  auto window = r.flag();
  if (!width || !height || !window) return ended;
  // 64 bits wide, so that doubling the sum of two 32-bit offsets cannot wrap.
  std::uint64_t left = 0, right = 0, top = 0, bottom = 0;
  if (*window) {
    auto l = r.ue(), rt = r.ue(), t = r.ue(), b = r.ue();
    if (!l || !rt || !t || !b) return ended;
    left = *l, right = *rt, top = *t, bottom = *b;
  }
  auto depthLuma = r.ue(), depthChroma = r.ue();
  if (!depthLuma || !depthChroma) return ended;
  // The window is in chroma samples: two luma samples each way in 4:2:0.
  const std::uint64_t subWidth = (*chroma == 1 || *chroma == 2) && !separatePlanes ? 2 : 1;
  const std::uint64_t subHeight = *chroma == 1 && !separatePlanes ? 2 : 1;
  const std::uint64_t cropX = subWidth * (left + right), cropY = subHeight * (top + bottom);
  // Keeps the subtractions below from going under zero and leaves at least one sample each way. A
  // 4:2:0 picture 1088 high with a bottom offset of 4 loses 2 x 4 rows and becomes 1080.
  if (*width == 0 || *height == 0 || cropX >= *width || cropY >= *height)
    return base::fail("HEVC SPS: no picture left inside the conformance window");
  if (*depthLuma + 8 > kMaxBitDepth) return base::failf("HEVC SPS: bit depth %d", *depthLuma + 8);
  if (*depthChroma + 8 > kMaxBitDepth) return base::failf("HEVC SPS: bit depth %d", *depthChroma + 8);
  sps.width = static_cast<std::uint32_t>(*width - cropX);
  sps.height = static_cast<std::uint32_t>(*height - cropY);
  sps.bitDepthLuma = *depthLuma + 8;
  sps.bitDepthChroma = *depthChroma + 8;
  return sps;
}

}  // namespace hevc
