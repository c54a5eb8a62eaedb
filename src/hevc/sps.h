#pragma once
// What an HEVC sequence parameter set says about the pictures: their size
// (after the conformance window), chroma format, bit depths and sub-layers.
// The fields after those are not read.

#include <cstdint>
#include <span>

#include "base/result.h"

namespace hevc {

struct Sps {
  std::uint8_t profileIdc = 0;
  std::uint8_t levelIdc = 0;
  std::uint32_t chromaFormatIdc = 0;  // 0 monochrome, 1 4:2:0, 2 4:2:2, 3 4:4:4
  std::uint32_t width = 0;   // as shown: the coded width less the conformance window
  std::uint32_t height = 0;
  std::uint32_t bitDepthLuma = 8;
  std::uint32_t bitDepthChroma = 8;
  std::uint8_t maxSubLayersMinus1 = 0;
  bool temporalIdNesting = false;
};

// `nal` is the whole NAL unit, its two-byte header included. Fails with
// "HEVC SPS: ..." when the unit is no SPS, ends early, or gives no picture
// (a zero size, a window as large as the picture, a bit depth over 16).
base::Result<Sps> parseSps(std::span<const std::uint8_t> nal);

}  // namespace hevc
