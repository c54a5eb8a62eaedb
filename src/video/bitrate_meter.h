#pragma once
// The source's bitrate, measured over consecutive windows of its decoding
// time, so the re-encoder can spend what the publisher spent.

#include <cstddef>
#include <cstdint>
#include <optional>

namespace video {

class BitrateMeter {
 public:
  explicit BitrateMeter(std::int64_t windowNs) : windowNs_(windowNs) {}

  // Counts one access unit; returns the bitrate (bits per second) of the
  // window this access unit closes, if it closes one.
  std::optional<std::int64_t> add(std::int64_t dtsNs, std::size_t bytes);

 private:
  const std::int64_t windowNs_;
  bool started_ = false;
  std::int64_t windowStartNs_ = 0;
  std::uint64_t windowBytes_ = 0;
};

}  // namespace video
