#pragma once
// Annex B byte streams (NAL units behind 00 00 01 start codes, as MPEG-TS
// carries H.264) into the length-prefixed form the rest of the bridge reads.

#include <cstdint>
#include <span>
#include <vector>

#include "base/bytes.h"

namespace h264 {

// The NAL units of `data`, views into it: each starts after a 00 00 01 start
// code (a four-byte 00 00 00 01 is the same code behind a zero byte) and ends
// before the next one, without its trailing zero bytes. Bytes before the
// first start code and empty units are left out.
std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> data);

// The units as one AVCC access unit: each a 32-bit big-endian length, then
// its bytes (what splitAvcc takes apart again).
base::Buffer toAvcc(std::span<const std::span<const std::uint8_t>> units);

}  // namespace h264
