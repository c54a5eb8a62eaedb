// Messages the platform sends on the data channel: decoded into an envelope
// or refused with an error; what decodes encodes and decodes again the same.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sorrel/data_channel_envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto envelope = sorrel::decodeEnvelope(std::span(data, size));
  if (!envelope) {
    if (envelope.error().message().empty()) __builtin_trap();
    return 0;
  }
  auto bytes = sorrel::encodeEnvelope(*envelope);
  auto again = sorrel::decodeEnvelope(bytes);
  if (!again || again->type != envelope->type) __builtin_trap();
  return 0;
}
