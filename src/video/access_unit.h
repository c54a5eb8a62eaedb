#pragma once
// What goes into the re-encoder and what comes out of it.

#include <cstdint>
#include <vector>

#include "base/bytes.h"

namespace video {

// One access unit as the publisher sent it: H.264 NAL units with 4-byte
// big-endian lengths (AVCC), HEVC NAL units with the record's length size,
// or AV1 OBUs; its decoding time and its presentation time (decoding time
// plus the composition offset). A unit marked decodeOnly is decoded for the
// pictures after it and not encoded itself: it was forwarded as it came.
struct AccessUnit {
  base::SharedBytes data;
  std::int64_t dtsNs = 0;
  std::int64_t ptsNs = 0;
  bool keyFrame = false;
  bool decodeOnly = false;
};

// One access unit made by the re-encoder: NAL units without lengths or start
// codes, a key frame carrying its own SPS and PPS in front. The stream has no
// B-frames, so decoding and presentation time are the same.
struct EncodedAccessUnit {
  std::vector<base::SharedBytes> units;
  std::int64_t ptsNs = 0;
  bool keyFrame = false;
  int layer = 0;  // which of a LayerEncoder's layers; 0 from the re-encoder
};

}  // namespace video
