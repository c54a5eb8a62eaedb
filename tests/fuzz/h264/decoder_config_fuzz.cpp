// The AVC decoder configuration record reader: never crashes, fails without
// touching the cache, and only ever caches an SPS as SPS and a PPS as PPS.

#include <cstddef>
#include <cstdint>
#include <span>

#include "h264/decoder_config.h"
#include "h264/nal_unit.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::SharedBytes priorSps(base::Buffer{0x67, 0x42});
  const base::SharedBytes priorPps(base::Buffer{0x68, 0xCE});
  h264::ParamSetCache cache{priorSps, priorPps};
  auto st = h264::updateFromDecoderConfig(std::span(data, size), cache);
  if (!st) {
    if (cache.sps.data() != priorSps.data() || cache.pps.data() != priorPps.data()) __builtin_trap();
    if (st.error().message().rfind("PIOFailed(", 0) != 0) __builtin_trap();
    return 0;
  }
  if (!cache.sps.empty() && cache.sps.data() != priorSps.data() &&
      h264::nalType(cache.sps[0]) != h264::kNalSps)
    __builtin_trap();
  if (!cache.pps.empty() && cache.pps.data() != priorPps.data() &&
      h264::nalType(cache.pps[0]) != h264::kNalPps)
    __builtin_trap();
  return 0;
}
