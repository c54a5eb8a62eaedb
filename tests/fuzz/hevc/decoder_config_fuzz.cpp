// The hvcC reader and the SPS reader behind it: never crash; a record read
// keeps only views into itself, within the unit limit, and a length size
// of 1, 2 or 4; an SPS read gives a picture. Its VPS, SPS and PPS make a
// record again (unless the first SPS does not read) that reads back to them.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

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
  std::vector<std::span<const std::uint8_t>> sets[3];
  for (const auto& unit : config->units) {
    const std::uint8_t type = hevc::nalType(unit[0]);
    if (type >= hevc::kNalVps && type <= hevc::kNalPps) sets[type - hevc::kNalVps].push_back(unit.span());
  }
  auto built = hevc::buildDecoderConfig(sets[0], sets[1], sets[2]);
  if (!built) {
    if (built.error().message().rfind("HEVC decoder configuration: ", 0) != 0) __builtin_trap();
    return 0;
  }
  auto back = hevc::parseDecoderConfig(base::SharedBytes(std::move(*built)));
  if (!back || back->lengthSize != 4 || back->units.size() != sets[0].size() + sets[1].size() + sets[2].size())
    __builtin_trap();
  auto sps = hevc::parseSps(sets[1].front());
  if (!sps || back->profileIdc != sps->profileIdc || back->levelIdc != sps->levelIdc) __builtin_trap();
  return 0;
}
