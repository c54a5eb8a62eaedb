#pragma once
// NAL unit header fields (ISO/IEC 14496-10, 7.3.1).

#include <cstdint>

namespace h264 {

inline constexpr std::uint8_t kNalTypeMask = 0x1F;
inline constexpr std::uint8_t kNalNriMask = 0x60;

enum NalType : std::uint8_t {
  kNalSliceIdr = 5,
  kNalSps = 7,
  kNalPps = 8,
};

inline std::uint8_t nalType(std::uint8_t header) { return header & kNalTypeMask; }

}  // namespace h264
