#pragma once
// Picture parameter set ids (ISO/IEC 14496-10, 7.3.2.2): the two Exp-Golomb
// codes after the NAL header byte.

#include <cstdint>
#include <span>

#include "base/result.h"

namespace h264 {

struct PpsIds {
  std::uint32_t ppsId = 0;  // pic_parameter_set_id
  std::uint32_t spsId = 0;  // seq_parameter_set_id
};

// `nal` is the whole NAL unit, header byte included.
base::Result<PpsIds> parsePpsIds(std::span<const std::uint8_t> nal);

}  // namespace h264
