#pragma once
// The AVC decoder configuration record (ISO/IEC 14496-15, 5.2.4.1): read
// into a session's parameter-set cache, and built from parameter sets.

#include <cstdint>
#include <span>

#include "base/bytes.h"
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

// A record with these SPSs and PPSs (whole NAL units, header byte included)
// in their order, with 4-byte lengths; profile, compatibility flags and level
// are the first SPS's. What a high profile may add after the PPSs is left
// out: the record's readers here and in libavcodec do not need it.
// Fails with "no SPS", "no PPS", "SPS too short" (under 4 bytes), "too many
// parameter sets" (over 31 SPSs or 255 PPSs) or "parameter set too large"
// (over 65535 bytes).
base::Result<base::Buffer> buildDecoderConfig(std::span<const std::span<const std::uint8_t>> sps,
                                              std::span<const std::span<const std::uint8_t>> pps);

}  // namespace h264
