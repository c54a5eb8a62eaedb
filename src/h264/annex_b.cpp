#include "h264/annex_b.h"

namespace h264 {

namespace {

// Where the next 00 00 01 begins at or after `from`; data.size() if none.
std::size_t findStartCode(std::span<const std::uint8_t> data, std::size_t from) {
  for (std::size_t i = from; i + 3 <= data.size();) {
    if (data[i + 2] > 1) {
      i += 3;  // no start code can end inside these three bytes
    } else if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      return i;
    } else {
      ++i;
    }
  }
  return data.size();
}

}  // namespace

std::vector<std::span<const std::uint8_t>> splitAnnexB(std::span<const std::uint8_t> data) {
  std::vector<std::span<const std::uint8_t>> units;
  std::size_t code = findStartCode(data, 0);
  while (code < data.size()) {
    const std::size_t begin = code + 3;
    code = findStartCode(data, begin);
    std::size_t end = code;
    // The zero byte of a four-byte start code, and trailing_zero_8bits.
    while (end > begin && data[end - 1] == 0) --end;
    if (end > begin) units.push_back(data.subspan(begin, end - begin));
  }
  return units;
}

base::Buffer toAvcc(std::span<const std::span<const std::uint8_t>> units) {
  std::size_t total = 0;
  for (const auto& u : units) total += 4 + u.size();
  base::Buffer out;
  out.reserve(total);
  for (const auto& u : units) {
    const auto n = static_cast<std::uint32_t>(u.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(n >> shift));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

}  // namespace h264
