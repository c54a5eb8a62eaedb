#pragma once
// Sequence parameter set reader (ISO/IEC 14496-10, 7.3.2.1.1 and E.1.1 up to
// the timing information). The bridge only needs seq_parameter_set_id, but an
// SPS is kept only when it can be read that far, so the whole prefix is read.

#include <cstdint>
#include <optional>
#include <span>

#include "base/result.h"

namespace h264 {

struct VuiTiming {
  std::uint32_t numUnitsInTick = 0;
  std::uint32_t timeScale = 0;
  bool fixedFrameRate = false;
};

struct Sps {
  std::uint8_t profileIdc = 0;
  std::uint8_t constraintFlags = 0;
  std::uint8_t levelIdc = 0;
  std::uint32_t id = 0;  // seq_parameter_set_id
  std::uint32_t chromaFormatIdc = 1;  // 4:2:0 unless the profile says otherwise
  bool separateColourPlane = false;
  std::uint32_t bitDepthLuma = 8;
  std::uint32_t bitDepthChroma = 8;
  bool scalingMatrixPresent = false;
  std::uint32_t picOrderCntType = 0;
  std::uint32_t maxNumRefFrames = 0;
  std::uint32_t widthInMbs = 0;
  std::uint32_t heightInMapUnits = 0;
  bool frameMbsOnly = true;
  // Picture size after cropping, in luma samples.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool vuiPresent = false;
  std::optional<VuiTiming> timing;
};

// `nal` is the whole NAL unit, header byte included. Fails (with a reason
// that stays inside the library) when the unit is not an SPS, ends early or
// holds out-of-range values.
base::Result<Sps> parseSps(std::span<const std::uint8_t> nal);

}  // namespace h264
