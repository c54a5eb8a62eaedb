/*
 * Walks the buffer once and checks each length against the bytes left before taking a view, so one
 * bad length fails the whole call and no partial list comes back.
 */
#include "h264/avcc.h"

namespace h264 {

base::Result<std::vector<base::SharedBytes>> splitAvcc(const base::SharedBytes& data) {
  return splitLengthPrefixed(data, 4);
}

base::Result<std::vector<base::SharedBytes>> splitLengthPrefixed(const base::SharedBytes& data,
                                                                 std::size_t lengthSize) {
  std::vector<base::SharedBytes> units;
  const std::uint8_t* p = data.data();
  std::size_t at = 0;
  while (at < data.size()) {
    if (data.size() - at < lengthSize) return base::fail("invalid length");
    std::size_t len = 0;
    // Most significant byte first: 00 00 01 02 gives 258.
    for (std::size_t i = 0; i < lengthSize; ++i) len = len << 8 | p[at + i];
    at += lengthSize;
    // Comparing with the remainder avoids the sum at + len, which could overflow.
    if (len > data.size() - at) return base::fail("invalid length");
    units.push_back(data.sub(at, len));
    at += len;
  }
  if (units.empty()) return base::fail("no NALUs decoded");
  return units;
}

}  // namespace h264
