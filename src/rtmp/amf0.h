#pragma once
// AMF0 encoding and decoding (commands and script data).

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "rtmp/amf_value.h"

namespace rtmp {

// Decodes every value in `body`. Errors: "Amf0Truncated",
// "Amf0MarkerInvalid(%d)", "AmfNestingTooDeep", "AmfTooManyValues" (and the
// AMF3 errors for values behind the AVM+ marker).
base::Result<std::vector<AmfValue>> decodeAmf0(std::span<const std::uint8_t> body);

void encodeAmf0(const AmfValue& value, std::vector<std::uint8_t>& out);
std::vector<std::uint8_t> encodeAmf0(std::span<const AmfValue> values);

namespace amf {
struct Cursor;
base::Result<AmfValue> decodeAmf0Value(Cursor& c);
}  // namespace amf

}  // namespace rtmp
