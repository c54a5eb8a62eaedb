/*
 * Serves reads from a cursor over the input and appends writes to a growing vector; once closed_
 * is set, both fail.
 */
#include "rtmp/memory_transport.h"

#include <algorithm>
#include <cstring>

namespace rtmp {

base::Result<std::size_t> MemoryTransport::readSome(std::span<std::uint8_t> out) {
  if (closed_) return base::fail("use of closed network connection");
  // Exhausted input gives a successful read of 0 bytes, not an error.
  std::size_t n = std::min({out.size(), input_.size() - pos_, maxRead_});
  if (n > 0) std::memcpy(out.data(), input_.data() + pos_, n);
  pos_ += n;
  return n;
}

base::Status MemoryTransport::writeAll(std::span<const std::uint8_t> bytes) {
  if (closed_) return base::fail("use of closed network connection");
  output_.insert(output_.end(), bytes.begin(), bytes.end());
  return base::ok();
}

}  // namespace rtmp
