#pragma once
// Opus packets that arrive ready-made from the encoder.

#include <cstdint>
#include <span>

#include "base/result.h"

namespace audio {

// The number of 48 kHz samples the packet decodes to, or an error when it is
// not a well-formed Opus packet ("invalid Opus packet").
base::Result<int> opusPacketSamples(std::span<const std::uint8_t> packet);

}  // namespace audio
