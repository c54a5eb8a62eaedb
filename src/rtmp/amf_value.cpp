/*
 * Linear key lookup over the parallel keys and items vectors.
 */
#include "rtmp/amf_value.h"

namespace rtmp {

const AmfValue* AmfValue::get(std::string_view key) const {
  if (!isObject()) return nullptr;
  for (std::size_t i = 0; i < keys.size() && i < items.size(); ++i)
    if (keys[i] == key) return &items[i];
  return nullptr;
}

// Appends without looking for duplicates; get() then finds the oldest.
void AmfValue::set(std::string key, AmfValue value) {
  keys.push_back(std::move(key));
  items.push_back(std::move(value));
}

}  // namespace rtmp
