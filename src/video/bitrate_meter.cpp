#include "video/bitrate_meter.h"

namespace video {

std::optional<std::int64_t> BitrateMeter::add(std::int64_t dtsNs, std::size_t bytes) {
  if (!started_ || dtsNs < windowStartNs_) {  // first unit, or the clock went back
    started_ = true;
    windowStartNs_ = dtsNs;
    windowBytes_ = bytes;
    return std::nullopt;
  }
  const std::int64_t span = dtsNs - windowStartNs_;
  if (span < windowNs_) {
    windowBytes_ += bytes;
    return std::nullopt;
  }
  // The window holds the units from its start up to, not including, this one.
  const auto bitsPerSecond = static_cast<std::int64_t>(windowBytes_ * 8 * 1'000'000'000ull / static_cast<std::uint64_t>(span));
  windowStartNs_ = dtsNs;
  windowBytes_ = bytes;
  return bitsPerSecond;
}

}  // namespace video
