#pragma once
// Buffered reading over a Transport, with a count of the bytes consumed (the
// acknowledgement window counts them).

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "rtmp/transport.h"

namespace rtmp {

class BufferedReader {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  explicit BufferedReader(Transport& transport, std::size_t size = kDefaultSize);
  BufferedReader(const BufferedReader&) = delete;
  BufferedReader& operator=(const BufferedReader&) = delete;

  // Fills `out` completely. "EOF" when the stream ends before the first
  // byte, "unexpected EOF" when it ends part-way.
  base::Status readFull(std::span<std::uint8_t> out);
  base::Result<std::uint8_t> readByte();
  // The next `n` bytes (n <= buffer size) without consuming them.
  base::Result<std::span<const std::uint8_t>> peek(std::size_t n);
  // Drops `n` bytes already seen through peek().
  void skip(std::size_t n);

  std::uint64_t consumed() const { return consumed_; }

 private:
  base::Status fill(std::size_t atLeast);

  Transport& transport_;
  std::vector<std::uint8_t> buf_;
  std::size_t begin_ = 0, end_ = 0;
  std::uint64_t consumed_ = 0;
};

}  // namespace rtmp
