#pragma once
// Bounds-checked cursor over an AMF body, shared by the AMF0 and AMF3
// decoders together with the nesting depth and value budget.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>

#include "base/result.h"
#include "rtmp/amf_value.h"
#include "rtmp/wire.h"

namespace rtmp::amf {

struct Cursor {
  std::span<const std::uint8_t> data;
  std::size_t pos = 0;
  int depth = 0;
  std::size_t values = 0;  // values decoded so far

  std::size_t left() const { return data.size() - pos; }
  bool has(std::size_t n) const { return left() >= n; }
  const std::uint8_t* here() const { return data.data() + pos; }

  base::Status countValue() {
    if (++values > kMaxAmfValues) return base::fail("AmfTooManyValues");
    return base::ok();
  }
};

inline double readDouble(const std::uint8_t* p) {
  std::uint64_t bits = (std::uint64_t{wire::u32be(p)} << 32) | wire::u32be(p + 4);
  double d;
  std::memcpy(&d, &bits, sizeof d);
  return d;
}

inline void putDouble(std::uint8_t* p, double d) {
  std::uint64_t bits;
  std::memcpy(&bits, &d, sizeof d);
  wire::putU32be(p, static_cast<std::uint32_t>(bits >> 32));
  wire::putU32be(p + 4, static_cast<std::uint32_t>(bits));
}

// RAII depth step; fails once the nesting is deeper than kMaxAmfDepth.
class DepthGuard {
 public:
  explicit DepthGuard(Cursor& c) : c_(c) { ++c_.depth; }
  ~DepthGuard() { --c_.depth; }
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  bool tooDeep() const { return c_.depth > kMaxAmfDepth; }

 private:
  Cursor& c_;
};

}  // namespace rtmp::amf
