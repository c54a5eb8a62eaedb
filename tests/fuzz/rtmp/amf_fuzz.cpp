// AMF0 / AMF3 decoding; the first byte picks the decoder (even: AMF0).
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtmp/amf0.h"
#include "rtmp/amf3.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  std::span<const std::uint8_t> body(data + 1, size - 1);
  auto values = (data[0] & 1) ? rtmp::decodeAmf3(body) : rtmp::decodeAmf0(body);
  if (!values) return 0;
  // What we decode we can encode, and that decodes again.
  auto bytes = rtmp::encodeAmf0(*values);
  auto again = rtmp::decodeAmf0(bytes);
  if (!again || again->size() != values->size()) __builtin_trap();
  return 0;
}
