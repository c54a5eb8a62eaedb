/*
 * Copies a NAL unit's bytes without the escape bytes, then reads fields through one bit position
 * that bits() alone advances; the other reads are built on it. The reader keeps only a span, so
 * the unescaped buffer must outlive it.
 */
#include "h264/bit_reader.h"

namespace h264 {

std::vector<std::uint8_t> unescapeRbsp(std::span<const std::uint8_t> in) {
  std::vector<std::uint8_t> out;
  out.reserve(in.size());
  int zeros = 0;
  for (std::uint8_t b : in) {
    if (zeros >= 2 && b == 0x03) {
      // Counting restarts after a dropped byte, so 00 00 03 00 00 03 loses both 03s.
      zeros = 0;
      continue;
    }
    zeros = b == 0 ? zeros + 1 : 0;
    out.push_back(b);
  }
  return out;
}

std::optional<std::uint32_t> BitReader::bits(unsigned count) {
  if (count > 32 || count > bitsLeft()) return std::nullopt;
  std::uint32_t v = 0;
  for (unsigned i = 0; i < count; ++i, ++pos_) {
    const std::uint8_t byte = data_[pos_ / 8];
    v = (v << 1) | ((byte >> (7 - pos_ % 8)) & 1u);
  }
  return v;
}

std::optional<bool> BitReader::flag() {
  auto b = bits(1);
  if (!b) return std::nullopt;
  return *b != 0;
}

std::optional<std::uint32_t> BitReader::ue() {
  unsigned zeros = 0;
  for (;;) {
    auto b = bits(1);
    if (!b) return std::nullopt;
    if (*b) break;
    if (++zeros > 31) return std::nullopt;
  }
  // For the code 00101, zeros is 2 and rest is 01, giving 4 - 1 + 1 = 4.
  auto rest = bits(zeros);
  if (!rest) return std::nullopt;
  // 2^zeros - 1 + rest, which fits 32 bits for zeros <= 31.
  return static_cast<std::uint32_t>((std::uint64_t{1} << zeros) - 1 + *rest);
}

std::optional<std::int32_t> BitReader::se() {
  auto k = ue();
  if (!k) return std::nullopt;
  // 1 -> 1, 2 -> -1, 3 -> 2, 4 -> -2 ...
  const std::int64_t magnitude = (std::int64_t{*k} + 1) / 2;
  return static_cast<std::int32_t>(*k % 2 == 1 ? magnitude : -magnitude);
}

}  // namespace h264
