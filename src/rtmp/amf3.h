#pragma once
// AMF3 decoding, for commands and script data sent in AMF3 messages and for
// values behind AMF0's AVM+ marker. Object and array references are refused:
// resolving them would let a few bytes stand for any amount of memory.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "rtmp/amf_value.h"

namespace rtmp {

// Errors: "Amf3Truncated", "Amf3MarkerInvalid(%d)", "Amf3ReferenceInvalid",
// "Amf3ReferenceUnsupported", "AmfNestingTooDeep", "AmfTooManyValues".
base::Result<std::vector<AmfValue>> decodeAmf3(std::span<const std::uint8_t> body);

namespace amf {
struct Cursor;
// One AMF3 value; string and trait references are resolved within the
// current top-level value.
base::Result<AmfValue> decodeAmf3Value(Cursor& c);
}  // namespace amf

}  // namespace rtmp
