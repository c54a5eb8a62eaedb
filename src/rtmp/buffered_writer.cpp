/*
 * Gathers small writes into larger transport writes, flushing by itself whenever the buffer fills
 * up.
 */
#include "rtmp/buffered_writer.h"

#include <cstring>

namespace rtmp {

BufferedWriter::BufferedWriter(Transport& transport, std::size_t size) : transport_(transport), buf_(size) {}

base::Status BufferedWriter::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    // Going direct needs an empty buffer, or these bytes would overtake the ones still waiting.
    if (used_ == 0 && bytes.size() >= buf_.size()) return transport_.writeAll(bytes);
    std::size_t take = std::min(bytes.size(), buf_.size() - used_);
    std::memcpy(buf_.data() + used_, bytes.data(), take);
    used_ += take;
    bytes = bytes.subspan(take);
    if (used_ == buf_.size()) {
      if (auto st = flush(); !st) return st;
    }
  }
  return base::ok();
}

base::Status BufferedWriter::flush() {
  if (used_ == 0) return base::ok();
  auto st = transport_.writeAll(std::span<const std::uint8_t>(buf_.data(), used_));
  // Reset even after a failure, so the same bytes are not sent twice.
  used_ = 0;
  return st;
}

}  // namespace rtmp
