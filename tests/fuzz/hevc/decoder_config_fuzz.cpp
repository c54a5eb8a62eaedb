// The hvcC reader and the SPS reader behind it: never crash; a record read
// keeps only views into itself, within the unit limit, and a length size
// of 1, 2 or 4; an SPS read gives a picture.
#include <cstddef>
#include <cstdint>

#include "hevc/decoder_config.h"
#include "hevc/sps.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::SharedBytes record(base::Buffer(data, data + size));
  auto config = hevc::parseDecoderConfig(record);
  if (!config) {
    if (config.error().message().rfind("HEVC decoder configuration: ", 0) != 0) __builtin_trap();
    return 0;
  }
  if (config->lengthSize != 1 && config->lengthSize != 2 && config->lengthSize != 4) __builtin_trap();
  if (config->units.size() > hevc::kMaxRecordUnits) __builtin_trap();
  for (const auto& unit : config->units) {
    if (unit.empty() || unit.owner() != record.owner()) __builtin_trap();
    auto sps = hevc::parseSps(unit.span());
    if (sps && (sps->width == 0 || sps->height == 0 || sps->bitDepthLuma > 16)) __builtin_trap();
  }
  return 0;
}
