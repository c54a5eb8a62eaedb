// The check on Opus frames that arrive ready-made, against libopus's own
// decoder: a packet it calls well-formed decodes, to exactly the number of
// samples it gives (2.5 to 120 ms at 48 kHz); anything else is refused with
// its one error.

#include <opus/opus.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "audio/opus_frame.h"
#include "audio/opus_packet.h"

namespace {

constexpr int kMaxSamples = audio::kOpusSampleRate * 120 / 1000;
constexpr int kMinSamples = audio::kOpusSampleRate * 25 / 10000;

struct DecoderDeleter {
  void operator()(OpusDecoder* d) const { opus_decoder_destroy(d); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto samples = audio::opusPacketSamples(std::span(data, size));
  if (!samples) {
    if (samples.error().message() != "invalid Opus packet") __builtin_trap();
    return 0;
  }
  if (*samples < kMinSamples || *samples > kMaxSamples) __builtin_trap();
  int err = OPUS_OK;
  std::unique_ptr<OpusDecoder, DecoderDeleter> decoder(opus_decoder_create(audio::kOpusSampleRate, 2, &err));
  if (!decoder || err != OPUS_OK) __builtin_trap();
  std::vector<float> pcm(static_cast<std::size_t>(kMaxSamples) * 2);
  const int decoded =
      opus_decode_float(decoder.get(), data, static_cast<opus_int32>(size), pcm.data(), kMaxSamples, 0);
  if (decoded != *samples) __builtin_trap();
  return 0;
}
