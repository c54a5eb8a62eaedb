/*
 * Walks the buffer once with a single offset, alternately reading a length and cutting that many
 * bytes out as a view.
 */
#include "h264/avcc.h"

namespace h264 {

namespace {
constexpr std::size_t kLengthSize = 4;
}

base::Result<std::vector<base::SharedBytes>> splitAvcc(const base::SharedBytes& data) {
  std::vector<base::SharedBytes> units;
  const std::uint8_t* p = data.data();
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < kLengthSize) return base::fail("invalid length");
    const std::size_t len = std::size_t{p[at]} << 24 | std::size_t{p[at + 1]} << 16 |
                            std::size_t{p[at + 2]} << 8 | std::size_t{p[at + 3]};
    at += kLengthSize;
    // Compared with what is left rather than as at + len, a sum a huge length could wrap.
    if (len > data.size() - at) return base::fail("invalid length");
    units.push_back(data.sub(at, len));
    at += len;
  }
  if (units.empty()) return base::fail("no NALUs decoded");
  return units;
}

}  // namespace h264
