#include "audio/opus_packet.h"

#include <opus/opus.h>

#include "audio/opus_frame.h"

namespace audio {

base::Result<int> opusPacketSamples(std::span<const std::uint8_t> packet) {
  if (packet.empty()) return base::fail("invalid Opus packet");
  unsigned char toc = 0;
  const unsigned char* frames[48];
  opus_int16 sizes[48];
  int payloadOffset = 0;
  // opus_packet_parse checks the frame count and every frame length against
  // the packet's size, which the TOC-only helpers do not.
  if (opus_packet_parse(packet.data(), static_cast<opus_int32>(packet.size()), &toc, frames, sizes,
                        &payloadOffset) < 0)
    return base::fail("invalid Opus packet");
  int samples = opus_packet_get_nb_samples(packet.data(), static_cast<opus_int32>(packet.size()),
                                           kOpusSampleRate);
  if (samples <= 0) return base::fail("invalid Opus packet");
  return samples;
}

}  // namespace audio
