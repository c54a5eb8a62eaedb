#pragma once
// Splitting an access unit in length-prefixed (AVCC) form into NAL units.

#include <cstddef>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace h264 {

// Each unit is a 32-bit big-endian length and that many bytes (a zero length
// gives an empty unit). The units are views into `data`; nothing is copied.
// Fails with "invalid length" when fewer than 4 bytes are left for a length
// or a length runs past the end, and with "no NALUs decoded" when `data` is
// empty.
base::Result<std::vector<base::SharedBytes>> splitAvcc(const base::SharedBytes& data);

// The same with 1-, 2- or 4-byte lengths, as the decoder configuration
// record sets them (HEVC's too); the same errors.
base::Result<std::vector<base::SharedBytes>> splitLengthPrefixed(const base::SharedBytes& data,
                                                                 std::size_t lengthSize);

}  // namespace h264
