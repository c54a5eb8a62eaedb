#pragma once
// Buffered writing over a Transport: nothing reaches the peer before flush().

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "rtmp/transport.h"

namespace rtmp {

class BufferedWriter {
 public:
  static constexpr std::size_t kDefaultSize = 4096;

  explicit BufferedWriter(Transport& transport, std::size_t size = kDefaultSize);
  BufferedWriter(const BufferedWriter&) = delete;
  BufferedWriter& operator=(const BufferedWriter&) = delete;

  base::Status write(std::span<const std::uint8_t> bytes);
  base::Status flush();

 private:
  Transport& transport_;
  std::vector<std::uint8_t> buf_;
  std::size_t used_ = 0;
};

}  // namespace rtmp
