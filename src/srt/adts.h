#pragma once
// AAC in ADTS framing (ISO/IEC 13818-7, 6.2), as MPEG-TS carries it, into
// the raw frames and AudioSpecificConfig the RTMP ingest delivers.

#include <array>
#include <cstdint>
#include <span>

#include "base/result.h"

namespace srtserver {

inline constexpr std::size_t kAdtsHeaderSize = 7;      // 9 with its CRC
inline constexpr std::uint32_t kAacFrameSamples = 1024;

struct AdtsFrame {
  // The AudioSpecificConfig the header stands for: object type, sampling
  // frequency index, channel configuration (ISO/IEC 14496-3, 1.6.2.1).
  std::array<std::uint8_t, 2> config{};
  int sampleRate = 0;
  std::span<const std::uint8_t> raw;  // the raw data block, a view into the input
  std::size_t frameSize = 0;          // header and raw data: where the next frame begins
};

// The ADTS frame at the start of `data`. Fails with "no ADTS sync word",
// "ADTS frame cut short" (the header or the frame length runs past `data`),
// "ADTS frame length below its header", "ADTS frame of several raw data
// blocks", "ADTS sampling frequency index N" (a reserved one) or "ADTS frame
// without a channel configuration" (one given in the stream).
base::Result<AdtsFrame> parseAdts(std::span<const std::uint8_t> data);

}  // namespace srtserver
