#pragma once
// The envelope of the messages on the data channel "data": one string
// under the key "type". The platform sends {"type":"ping"} as keepalive.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace sorrel {

struct DataChannelEnvelope {
  std::string type;
};

// Decodes a message. A JSON object without "type" (or with null) gives an
// empty type; text that is not JSON, a JSON value that is not an object, or
// a "type" that is not a string is an error with the decoder's text.
base::Result<DataChannelEnvelope> decodeEnvelope(std::span<const std::uint8_t> message);

// {"type":"<type>"} as bytes.
std::vector<std::uint8_t> encodeEnvelope(const DataChannelEnvelope& envelope);

}  // namespace sorrel
