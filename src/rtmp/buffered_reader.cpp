/*
 * Serves reads from a fixed buffer whose unread bytes are those from begin_ up to end_. readByte()
 * and peek() refill through fill(), which keeps what is unread; readFull() drains the buffer first
 * and then reads from the transport itself. consumed_ advances when bytes are handed out or
 * skipped, so peeked bytes are not counted yet.
 */
#include "rtmp/buffered_reader.h"

#include <algorithm>
#include <cstring>

namespace rtmp {

BufferedReader::BufferedReader(Transport& transport, std::size_t size) : transport_(transport), buf_(size) {}

base::Status BufferedReader::fill(std::size_t atLeast) {
  // Moves the unread bytes only when the tail is too short: in a 4096-byte buffer with begin_ at
  // 4094, a peek of 4 has room for just 2.
  if (begin_ > 0 && buf_.size() - begin_ < atLeast) {
    std::memmove(buf_.data(), buf_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  bool gotAny = false;
  while (end_ - begin_ < atLeast) {
    auto n = transport_.readSome(std::span(buf_).subspan(end_));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return base::fail(gotAny || end_ > begin_ ? "unexpected EOF" : "EOF");
    end_ += *n;
    gotAny = true;
  }
  return base::ok();
}

base::Status BufferedReader::readFull(std::span<std::uint8_t> out) {
  std::size_t done = std::min(out.size(), end_ - begin_);
  std::memcpy(out.data(), buf_.data() + begin_, done);
  begin_ += done;
  consumed_ += done;
  // Large reads go straight into the caller's memory; small ones through the buffer.
  while (done < out.size()) {
    std::size_t left = out.size() - done;
    if (left >= buf_.size()) {
      auto n = transport_.readSome(out.subspan(done));
      if (!n) return tl::unexpected(n.error());
      if (*n == 0) return base::fail(done > 0 ? "unexpected EOF" : "EOF");
      done += *n;
      consumed_ += *n;
      continue;
    }
    // Everything buffered has been copied out by now, so both offsets can restart.
    begin_ = end_ = 0;
    auto n = transport_.readSome(std::span(buf_));
    if (!n) return tl::unexpected(n.error());
    if (*n == 0) return base::fail(done > 0 ? "unexpected EOF" : "EOF");
    end_ = *n;
    std::size_t take = std::min(left, end_);
    std::memcpy(out.data() + done, buf_.data(), take);
    begin_ = take;
    done += take;
    consumed_ += take;
  }
  return base::ok();
}

base::Result<std::uint8_t> BufferedReader::readByte() {
  if (begin_ == end_) {
    if (auto st = fill(1); !st) return tl::unexpected(st.error());
  }
  ++consumed_;
  return buf_[begin_++];
}

// The span points into buf_, so a later read may overwrite or move its bytes.
base::Result<std::span<const std::uint8_t>> BufferedReader::peek(std::size_t n) {
  if (n > buf_.size()) return base::fail("peek larger than the buffer");
  if (end_ - begin_ < n) {
    if (auto st = fill(n); !st) return tl::unexpected(st.error());
  }
  return std::span<const std::uint8_t>(buf_.data() + begin_, n);
}

void BufferedReader::skip(std::size_t n) {
  n = std::min(n, end_ - begin_);
  begin_ += n;
  consumed_ += n;
}

}  // namespace rtmp
