#pragma once
// What an AV1 sequence header OBU says about the pictures: the largest
// size, profile, the first operating point's level and tier, and the
// colour configuration (bit depth, chroma subsampling) that an av1C record
// repeats.

#include <cstdint>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/result.h"

namespace av1 {

struct ColorConfig {
  std::uint8_t bitDepth = 8;  // 8, 10 or 12
  bool monochrome = false;
  bool subsamplingX = true, subsamplingY = true;  // 4:2:0
  std::uint8_t chromaSamplePosition = 0;
};

struct SequenceHeader {
  std::uint8_t profile = 0;
  std::uint8_t levelIdx = 0;  // of operating point 0
  bool highTier = false;      // of operating point 0
  bool reducedStillPicture = false;
  std::uint32_t maxWidth = 0;
  std::uint32_t maxHeight = 0;
  std::optional<ColorConfig> color;  // none when the OBU ends before it
};

// `payload`: the OBU's payload, after its header and size. Fails with
// "AV1 sequence header: ends early" when it stops before the size.
base::Result<SequenceHeader> parseSequenceHeader(std::span<const std::uint8_t> payload);

// The first sequence header among `obus` (a record's configOBUs, a
// temporal unit); nullopt when none is there or the OBUs do not split.
std::optional<SequenceHeader> findSequenceHeader(const base::SharedBytes& obus);

}  // namespace av1
