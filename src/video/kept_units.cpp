/*
 * Units gather behind a key frame, and bytes_ tracks their total size until they are dropped or
 * handed over.
 */
#include "video/kept_units.h"

namespace video {

void KeptUnits::letGo() {
  units_.clear();
  bytes_ = 0;
}

void KeptUnits::add(const AccessUnit& au) {
  if (au.keyFrame) letGo();
  if (units_.empty() && !au.keyFrame) return;  // waiting for a key frame
  // bytes_ never exceeds maxBytes_, so this subtraction cannot wrap.
  if (units_.size() + 1 > maxUnits_ || au.data.size() > maxBytes_ - bytes_) {
    letGo();
    return;
  }
  units_.push_back(au);
  bytes_ += au.data.size();
}

std::vector<AccessUnit> KeptUnits::take() {
  std::vector<AccessUnit> out = std::move(units_);
  letGo();
  return out;
}

}  // namespace video
