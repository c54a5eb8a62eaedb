#pragma once
// The parameter sets a publisher session puts in front of every key frame.

#include <vector>

#include "base/bytes.h"

namespace h264 {

// One per publisher session. An empty entry means "absent"; stored entries
// are copies, so they outlive the packet they were read from.
struct ParamSetCache {
  base::SharedBytes sps;  // whole NAL unit, header byte included
  base::SharedBytes pps;
};

// The cached SPS, the cached PPS (each only when present), then `units` in
// their order. Whether the frame already carries parameter sets does not matter.
std::vector<base::SharedBytes> withParameterSets(std::vector<base::SharedBytes> units,
                                                 const ParamSetCache& cache);

}  // namespace h264
