// The SPS and PPS readers on arbitrary units.

#include <cstddef>
#include <cstdint>
#include <span>

#include "h264/pps.h"
#include "h264/sps.h"

// Both parsers get the same raw input, and a refusal is a fine result. Only a returned value
// outside the limits H.264 sets traps.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::span<const std::uint8_t> in(data, size);
  if (auto sps = h264::parseSps(in)) {
    if (sps->id > 31 || sps->width == 0 || sps->height == 0 || sps->chromaFormatIdc > 3) __builtin_trap();
  }
  if (auto pps = h264::parsePpsIds(in)) {
    if (pps->ppsId > 255 || pps->spsId > 31) __builtin_trap();
  }
  return 0;
}
