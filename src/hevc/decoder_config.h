#pragma once
// Reading the HEVC decoder configuration record (hvcC, ISO/IEC 14496-15
// 8.3.3.1) that an enhanced-RTMP hvc1 sequence start carries.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace hevc {

inline constexpr std::uint8_t kNalVps = 32;
inline constexpr std::uint8_t kNalSps = 33;
inline constexpr std::uint8_t kNalPps = 34;

// The NAL unit type from the first byte of HEVC's two-byte header.
inline std::uint8_t nalType(std::uint8_t firstHeaderByte) { return (firstHeaderByte >> 1) & 0x3F; }

// More would be no stream an encoder makes (16 VPS, 16 SPS and 64 PPS at
// most, a few SEI): the record is refused instead of kept.
inline constexpr std::size_t kMaxRecordUnits = 128;

struct DecoderConfig {
  std::uint8_t profileIdc = 0;  // general_profile_idc: 1 Main, 2 Main 10, 3 Main Still Picture, 4 range extensions
  bool highTier = false;
  std::uint8_t levelIdc = 0;    // 30 x the level: 93 is 3.1
  std::uint8_t chromaFormat = 0;  // chroma_format_idc: 1 is 4:2:0
  std::uint8_t bitDepthLuma = 8;
  std::size_t lengthSize = 4;   // bytes of each NAL unit's length in the coded frames: 1, 2 or 4
  // Every NAL unit of the record's arrays (VPS, SPS, PPS, SEI) in record
  // order, as views into its bytes.
  std::vector<base::SharedBytes> units;
};

// Fails with "HEVC decoder configuration: ..." when the record is not
// version 1, ends inside a field (named with its offset), sets a length
// size of 3, or holds more than kMaxRecordUnits units.
base::Result<DecoderConfig> parseDecoderConfig(const base::SharedBytes& record);

// A record from parameter sets as a stream carries them in-band (each a
// whole NAL unit, its header included): the profile, tier, level, chroma
// format and bit depths as the first SPS says, lengths of 4 bytes. Fails
// with "HEVC decoder configuration: ..." without a VPS, an SPS or a PPS, on
// an SPS that does not parse, more than 16 VPS, 16 SPS or 64 PPS, or a
// set over 65535 bytes.
base::Result<base::Buffer> buildDecoderConfig(std::span<const std::span<const std::uint8_t>> vps,
                                              std::span<const std::span<const std::uint8_t>> sps,
                                              std::span<const std::span<const std::uint8_t>> pps);

// The first unit of `type` in the record; empty if none.
base::SharedBytes firstUnit(const DecoderConfig& config, std::uint8_t type);

// "Main", "Main 10", "Main Still Picture", "Range Extensions", ... or
// "profile N".
std::string profileName(std::uint8_t profileIdc);
std::string levelName(std::uint8_t levelIdc);  // "4.1", "5"

}  // namespace hevc
