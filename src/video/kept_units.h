#pragma once
// The access units since the encoder's last key frame: what a decoder needs
// to rebuild the current picture when a key frame is asked for. Bounded in
// bytes (and units): a unit that would go past a bound lets all of them go,
// and nothing is kept until the next key frame; a request meanwhile waits for
// that one. The units are views of the publisher's messages, not copies.

#include <cstddef>
#include <vector>

#include "video/access_unit.h"

namespace video {

// 250 frames (x264's and OBS's default key-frame interval) at 10 Mbit/s and
// 30 fps take 10.4 MB; decoding that many takes about 2.5 s on one core.
inline constexpr std::size_t kMaxKeptBytes = 12 * 1024 * 1024;
inline constexpr std::size_t kMaxKeptUnits = 1024;

class KeptUnits {
 public:
  explicit KeptUnits(std::size_t maxBytes = kMaxKeptBytes, std::size_t maxUnits = kMaxKeptUnits)
      : maxBytes_(maxBytes), maxUnits_(maxUnits) {}

  // A key frame starts them again.
  void add(const AccessUnit& au);
  // All the units since a key frame are here.
  bool complete() const { return !units_.empty(); }
  // The key frame's decoding time; only when complete().
  std::int64_t startNs() const { return units_.front().dtsNs; }
  // Hands them over; nothing is kept until the next key frame.
  std::vector<AccessUnit> take();

  std::size_t bytes() const { return bytes_; }
  std::size_t size() const { return units_.size(); }

 private:
  void letGo();

  const std::size_t maxBytes_;
  const std::size_t maxUnits_;
  std::vector<AccessUnit> units_;  // from a key frame on, or empty
  std::size_t bytes_ = 0;
};

}  // namespace video
