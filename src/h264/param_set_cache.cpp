/*
 * Builds a new list with the cached sets ahead of the frame's units, SPS first because a PPS
 * refers to an SPS.
 */
#include "h264/param_set_cache.h"

namespace h264 {

std::vector<base::SharedBytes> withParameterSets(std::vector<base::SharedBytes> units,
                                                 const ParamSetCache& cache) {
  std::size_t extra = (cache.sps.empty() ? 0 : 1) + (cache.pps.empty() ? 0 : 1);
  // With nothing cached, the list is handed back without a second allocation.
  if (extra == 0) return units;
  std::vector<base::SharedBytes> out;
  out.reserve(units.size() + extra);
  if (!cache.sps.empty()) out.push_back(cache.sps);
  if (!cache.pps.empty()) out.push_back(cache.pps);
  for (auto& u : units) out.push_back(std::move(u));
  return out;
}

}  // namespace h264
