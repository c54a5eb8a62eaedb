#pragma once
// Decodes Opus packets with libopus and measures the tone in them.

#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "audio/opus_frame.h"

namespace audio::testing {

// Per channel, 48 kHz. `channels` is what the decoder outputs.
inline std::vector<std::vector<float>> decodeOpus(const std::vector<OpusFrame>& frames, int channels) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(kOpusSampleRate, channels, &err);
  std::vector<std::vector<float>> out(channels);
  std::vector<float> pcm(5760 * channels);
  for (const auto& f : frames) {
    int n = opus_decode_float(dec, f.packet.data(), static_cast<opus_int32>(f.packet.size()), pcm.data(), 5760, 0);
    for (int i = 0; i < n; ++i)
      for (int c = 0; c < channels; ++c) out[c].push_back(pcm[i * channels + c]);
  }
  opus_decoder_destroy(dec);
  return out;
}

inline double rms(const std::vector<float>& x, std::size_t from, std::size_t to) {
  double sum = 0;
  for (std::size_t i = from; i < to; ++i) sum += double{x[i]} * x[i];
  return to > from ? std::sqrt(sum / static_cast<double>(to - from)) : 0.0;
}

// The frequency of a clean tone from its rising zero crossings, interpolated
// between samples: the span from the first to the last crossing over the
// number of periods between them.
inline double toneHz(const std::vector<float>& x, std::size_t from, std::size_t to, int rate = kOpusSampleRate) {
  double first = -1, last = -1;
  int periods = -1;
  for (std::size_t i = from + 1; i < to; ++i) {
    if (x[i - 1] < 0 && x[i] >= 0) {
      double at = static_cast<double>(i - 1) + x[i - 1] / (x[i - 1] - x[i]);
      if (first < 0) first = at;
      last = at;
      ++periods;
    }
  }
  return periods > 0 ? periods * rate / (last - first) : 0.0;
}

}  // namespace audio::testing
