#pragma once
// Reading the AVC decoder configuration record (ISO/IEC 14496-15, 5.2.4.1)
// into a session's parameter-set cache.

#include <cstdint>
#include <span>

#include "base/result.h"
#include "h264/param_set_cache.h"

namespace h264 {

// Each parameter set in the record is sorted by its own NAL type. Readable
// SPSs are kept by seq_parameter_set_id and readable PPSs by
// pic_parameter_set_id (a later one with the same id wins); unreadable ones
// are left out. If any SPS was kept, the cached SPS becomes the one with id 0
// (absent if none has it); the same for the PPS.
//
// A record that ends before a count, a length or the bytes a length announces
// fails with "PIOFailed(N)", N being the offset where that field began; the
// cache is then left as it was.
base::Status updateFromDecoderConfig(std::span<const std::uint8_t> record, ParamSetCache& cache);

}  // namespace h264
