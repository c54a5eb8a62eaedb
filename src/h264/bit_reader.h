#pragma once
// Bit reader over the RBSP of a NAL unit: the emulation-prevention bytes
// (00 00 03) are removed first, then fixed-width and Exp-Golomb fields are read
// MSB first. Reads past the end fail instead of inventing bits.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace h264 {

// Drops every 0x03 that follows two zero bytes.
std::vector<std::uint8_t> unescapeRbsp(std::span<const std::uint8_t> nalPayload);

class BitReader {
 public:
  explicit BitReader(std::span<const std::uint8_t> rbsp) : data_(rbsp) {}

  // Up to 32 bits.
  std::optional<std::uint32_t> bits(unsigned count);
  std::optional<bool> flag();
  // ue(v): unsigned Exp-Golomb; codes longer than 32 bits fail.
  std::optional<std::uint32_t> ue();
  // se(v): signed Exp-Golomb.
  std::optional<std::int32_t> se();

  std::size_t bitsLeft() const { return data_.size() * 8 - pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t pos_ = 0;  // in bits
};

}  // namespace h264
