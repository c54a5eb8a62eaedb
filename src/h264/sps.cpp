/*
 * Reads an SPS field by field into an Sps. parseSps drops the header byte, unescapes the rest and
 * walks one BitReader over it. The syntax has no offsets, so a field can be found only by reading
 * everything before it, and values nobody keeps are still read in order. skipScalingList and
 * readVuiUpToTiming move the same reader forward. The first short read or out-of-range value ends
 * the parse, and the partly filled Sps is discarded.
 */
#include "h264/sps.h"

#include "h264/bit_reader.h"
#include "h264/nal_unit.h"

namespace h264 {

namespace {

constexpr std::uint32_t kMaxSpsId = 31;
constexpr std::uint32_t kMaxChromaFormatIdc = 3;
// Allows sample depths of 8 to 14 bits.
constexpr std::uint32_t kMaxBitDepthMinus8 = 6;
constexpr std::uint32_t kMaxLog2Minus4 = 12;
constexpr std::uint32_t kMaxRefFramesInPocCycle = 255;
constexpr std::uint32_t kMaxPocType = 2;
// This aspect_ratio_idc value means that an explicit width and height follow, instead of an entry
// in the standard's table.
constexpr std::uint8_t kExtendedSar = 255;

// The "high" profiles whose SPS carries chroma format, bit depths and
// scaling matrices.
bool hasChromaInfo(std::uint8_t profileIdc) {
  // The answer decides whether parseSps reads the chroma block at all; a wrong one would shift
  // every later field.
  switch (profileIdc) {
    case 100:
    case 110:
    case 122:
    case 244:
    case 44:
    case 83:
    case 86:
    case 118:
      return true;
    default:
      return false;
  }
}

// The error travels only as far as the parameter-set cache, which leaves an
// unreadable SPS out; the text just names what went wrong.
tl::unexpected<base::Error> truncated() { return base::fail("SPS truncated"); }
tl::unexpected<base::Error> outOfRange(const char* field) {
  return base::failf("SPS %s out of range", field);
}

// scaling_list() of 7.3.2.1.1.1: only the deltas are read, the lists are not kept.
bool skipScalingList(BitReader& r, int size) {
  int lastScale = 8;
  int nextScale = 8;
  for (int j = 0; j < size; ++j) {
    // Once nextScale is 0 the stream holds no more deltas for this list, so the remaining rounds
    // read nothing.
    if (nextScale != 0) {
      auto delta = r.se();
      if (!delta) return false;
      if (*delta < -128 || *delta > 127) return false;
      // lastScale stays within 1 to 255 and the delta is at least -128, so adding 256 keeps the
      // left side of % positive. From 8, a delta of -8 gives 256 % 256 = 0, which ends the deltas;
      // a delta of -10 gives 254.
      nextScale = (lastScale + *delta + 256) % 256;
    }
    lastScale = nextScale == 0 ? lastScale : nextScale;
  }
  return true;
}

// Declares `var` in the current scope and leaves the function on a short read; the value itself is
// `*var`. It expands to several statements, so it needs a braced block and cannot be the lone body
// of an if or a loop.
#define READ(var, expr)            \
  auto var = (expr);               \
  if (!var) return truncated();

// Stops after the timing fields and leaves the rest of the VUI unread. sps.timing stays empty when
// the stream carries no timing.
base::Status readVuiUpToTiming(BitReader& r, Sps& sps) {
  READ(aspectRatioInfo, r.flag());
  if (*aspectRatioInfo) {
    READ(idc, r.bits(8));
    if (*idc == kExtendedSar) {
      READ(sar, r.bits(32));  // sar_width, sar_height
    }
  }
  READ(overscanInfo, r.flag());
  if (*overscanInfo) {
    READ(appropriate, r.flag());
  }
  READ(videoSignalType, r.flag());
  if (*videoSignalType) {
    READ(formatAndRange, r.bits(4));  // video_format(3), video_full_range_flag
    READ(colourDescription, r.flag());
    if (*colourDescription) {
      READ(colour, r.bits(24));  // primaries, transfer, matrix
    }
  }
  READ(chromaLocInfo, r.flag());
  if (*chromaLocInfo) {
    READ(top, r.ue());
    READ(bottom, r.ue());
  }
  READ(timingInfo, r.flag());
  if (*timingInfo) {
    READ(units, r.bits(32));
    READ(scale, r.bits(32));
    READ(fixed, r.flag());
    // Stored as read, zeros included.
    sps.timing = VuiTiming{*units, *scale, *fixed};
  }
  return {};
}

}  // namespace

base::Result<Sps> parseSps(std::span<const std::uint8_t> nal) {
  if (nal.empty()) return truncated();
  if (nalType(nal[0]) != kNalSps) return base::fail("not an SPS");
  // Emulation prevention bytes (the 03 in 00 00 03) have to go first, because one left in would
  // shift every bit after it.
  const std::vector<std::uint8_t> rbsp = unescapeRbsp(nal.subspan(1));
  BitReader r(rbsp);
  Sps sps;

  READ(profile, r.bits(8));
  READ(constraints, r.bits(8));
  READ(level, r.bits(8));
  READ(id, r.ue());
  if (*id > kMaxSpsId) return outOfRange("seq_parameter_set_id");
  sps.profileIdc = static_cast<std::uint8_t>(*profile);
  sps.constraintFlags = static_cast<std::uint8_t>(*constraints);
  sps.levelIdc = static_cast<std::uint8_t>(*level);
  sps.id = *id;

  // For other profiles the Sps defaults stand: 4:2:0 with 8-bit samples.
  if (hasChromaInfo(sps.profileIdc)) {
    READ(chroma, r.ue());
    if (*chroma > kMaxChromaFormatIdc) return outOfRange("chroma_format_idc");
    sps.chromaFormatIdc = *chroma;
    if (sps.chromaFormatIdc == 3) {
      READ(separate, r.flag());
      sps.separateColourPlane = *separate;
    }
    READ(depthLuma, r.ue());
    READ(depthChroma, r.ue());
    // The raw values are checked before 8 is added, so a huge code cannot wrap into a plausible
    // depth.
    if (*depthLuma > kMaxBitDepthMinus8 || *depthChroma > kMaxBitDepthMinus8)
      return outOfRange("bit depth");
    sps.bitDepthLuma = *depthLuma + 8;
    sps.bitDepthChroma = *depthChroma + 8;
    READ(bypass, r.flag());
    READ(scalingMatrix, r.flag());
    sps.scalingMatrixPresent = *scalingMatrix;
    if (*scalingMatrix) {
      // Six 4x4 lists come first, followed by two 8x8 lists, or six for 4:4:4.
      const int lists = sps.chromaFormatIdc != 3 ? 8 : 12;
      for (int i = 0; i < lists; ++i) {
        READ(listPresent, r.flag());
        // An absent list costs just its flag bit. A present one holds 16 entries for indexes 0 to
        // 5 and 64 from index 6 on.
        if (*listPresent && !skipScalingList(r, i < 6 ? 16 : 64)) return truncated();
      }
    }
  }

  READ(log2MaxFrameNum, r.ue());
  if (*log2MaxFrameNum > kMaxLog2Minus4) return outOfRange("log2_max_frame_num_minus4");
  READ(pocType, r.ue());
  if (*pocType > kMaxPocType) return outOfRange("pic_order_cnt_type");
  sps.picOrderCntType = *pocType;
  // Type 2 has no fields of its own, so it needs no branch.
  if (*pocType == 0) {
    READ(log2MaxPocLsb, r.ue());
    if (*log2MaxPocLsb > kMaxLog2Minus4) return outOfRange("log2_max_pic_order_cnt_lsb_minus4");
  } else if (*pocType == 1) {
    READ(alwaysZero, r.flag());
    READ(nonRef, r.se());
    READ(topToBottom, r.se());
    READ(cycle, r.ue());
    // Also bounds the loop below, whose length comes from the stream.
    if (*cycle > kMaxRefFramesInPocCycle) return outOfRange("num_ref_frames_in_pic_order_cnt_cycle");
    for (std::uint32_t i = 0; i < *cycle; ++i) {
      READ(offset, r.se());
    }
  }
  READ(maxRefFrames, r.ue());
  sps.maxNumRefFrames = *maxRefFrames;
  READ(gaps, r.flag());
  READ(widthMbsMinus1, r.ue());
  READ(heightMapUnitsMinus1, r.ue());
  // Bounded so the sizes below cannot overflow (far beyond any level limit).
  if (*widthMbsMinus1 >= 65536 || *heightMapUnitsMinus1 >= 65536) return outOfRange("picture size");
  // With the bound above, each count is at most 65536, so the largest full height is 65536 * 16 *
  // 2 = 2097152, well within 32 bits.
  sps.widthInMbs = *widthMbsMinus1 + 1;
  sps.heightInMapUnits = *heightMapUnitsMinus1 + 1;
  READ(frameMbsOnly, r.flag());
  sps.frameMbsOnly = *frameMbsOnly;
  if (!sps.frameMbsOnly) {
    READ(mbAdaptive, r.flag());
  }
  READ(direct8x8, r.flag());
  READ(cropping, r.flag());
  // 64 bits wide, because the sum of two 32-bit offsets, multiplied by the crop unit, could wrap
  // in 32 bits and slip past the check below.
  std::uint64_t cropLeft = 0, cropRight = 0, cropTop = 0, cropBottom = 0;
  if (*cropping) {
    READ(left, r.ue());
    READ(right, r.ue());
    READ(top, r.ue());
    READ(bottom, r.ue());
    cropLeft = *left;
    cropRight = *right;
    cropTop = *top;
    cropBottom = *bottom;
  }

  // Cropping is counted in chroma sample units (7.4.2.1.1).
  const bool monochromeUnits = sps.chromaFormatIdc == 0 || sps.separateColourPlane;
  // Chroma has half the width in 4:2:0 and 4:2:2, and half the height in 4:2:0 alone.
  const std::uint64_t subWidthC = monochromeUnits || sps.chromaFormatIdc == 3 ? 1 : 2;
  const std::uint64_t subHeightC = monochromeUnits || sps.chromaFormatIdc != 1 ? 1 : 2;
  const std::uint64_t cropUnitY = subHeightC * (sps.frameMbsOnly ? 1 : 2);
  const std::uint64_t fullWidth = std::uint64_t{sps.widthInMbs} * 16;
  // When field coding is allowed, a map unit covers two macroblock rows, so both the height and
  // the vertical crop unit double. Example: 120 by 68 units, frames only, 4:2:0, bottom crop 4
  // gives 1920 by 1088 - 2 * 4 = 1080.
  const std::uint64_t fullHeight = std::uint64_t{sps.heightInMapUnits} * 16 * (sps.frameMbsOnly ? 1 : 2);
  const std::uint64_t cropX = subWidthC * (cropLeft + cropRight);
  const std::uint64_t cropY = cropUnitY * (cropTop + cropBottom);
  // At least one row and one column must remain; this also keeps the unsigned subtractions below
  // from wrapping.
  if (cropX >= fullWidth || cropY >= fullHeight) return outOfRange("frame cropping");
  sps.width = static_cast<std::uint32_t>(fullWidth - cropX);
  sps.height = static_cast<std::uint32_t>(fullHeight - cropY);

  READ(vui, r.flag());
  sps.vuiPresent = *vui;
  if (sps.vuiPresent) {
    // A VUI that ends before its timing fields are complete rejects the whole SPS, even though the
    // picture size is already known.
    if (auto st = readVuiUpToTiming(r, sps); !st) return tl::unexpected(st.error());
  }
  return sps;
}

#undef READ

}  // namespace h264
