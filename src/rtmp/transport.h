#pragma once
// The byte stream under an RTMP connection: a TCP socket in production, bytes
// in memory in tests, benchmarks and fuzz targets.

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/cancel.h"
#include "base/result.h"

namespace rtmp {

class Transport {
 public:
  virtual ~Transport() = default;
  // Reads at least one byte; 0 means the peer closed the stream.
  virtual base::Result<std::size_t> readSome(std::span<std::uint8_t> out) = 0;
  virtual base::Status writeAll(std::span<const std::uint8_t> bytes) = 0;
  // Reads and writes fail with "i/o timeout" once `deadline` has passed;
  // base::kNoDeadline clears it.
  virtual void setDeadline(base::TimePoint deadline) = 0;
  // Releases the stream; idempotent. Only the owning thread calls it.
  virtual void close() = 0;
  // Wakes a read or write blocked on another thread; later ones fail.
  virtual void interrupt() = 0;
};

}  // namespace rtmp
