#pragma once
// Whether Opus packets carry in-band FEC of the frame before them, found as
// a receiver that lost that frame finds it: by decoding the lost frame from
// the next packet (decode_fec). A packet without it leaves libopus to
// conceal the frame, sample for sample as with no packet at all.

#include <opus/opus.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace audio::testing {

struct FecProbe {
  int probed = 0;
  int recovered = 0;  // decoded from the next packet with sound, not concealed
};

namespace fecdetail {

inline double rmsOf(const std::vector<float>& x) {
  double sum = 0;
  for (float v : x) sum += double{v} * v;
  return x.empty() ? 0.0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// Frame `k` as a decoder sees it after packets [0, k): received, concealed,
// or decoded from packet k+1's FEC.
enum class Take { Received, Concealed, FromNext };

inline std::vector<float> frameAt(const std::vector<std::span<const std::uint8_t>>& packets, int channels,
                                  std::size_t k, Take take) {
  int err = 0;
  OpusDecoder* dec = opus_decoder_create(48000, channels, &err);
  std::vector<float> pcm(960 * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < k; ++i)
    if (opus_decode_float(dec, packets[i].data(), static_cast<opus_int32>(packets[i].size()), pcm.data(), 960, 0) < 0)
      break;
  int n = 0;
  if (take == Take::Received)
    n = opus_decode_float(dec, packets[k].data(), static_cast<opus_int32>(packets[k].size()), pcm.data(), 960, 0);
  else if (take == Take::Concealed)
    n = opus_decode_float(dec, nullptr, 0, pcm.data(), 960, 0);
  else
    n = opus_decode_float(dec, packets[k + 1].data(), static_cast<opus_int32>(packets[k + 1].size()), pcm.data(),
                          960, 1);
  opus_decoder_destroy(dec);
  pcm.resize(n > 0 ? static_cast<std::size_t>(n) * channels : 0);
  return pcm;
}

}  // namespace fecdetail

// Probes every `step`-th frame from `from` on, each as if it were lost. A
// frame is recovered when its FEC decode differs from its concealment and
// holds at least a quarter of the received frame's level.
inline FecProbe probeFec(const std::vector<std::span<const std::uint8_t>>& packets, int channels, std::size_t from,
                         std::size_t step) {
  using namespace fecdetail;
  FecProbe probe;
  for (std::size_t k = from; k + 1 < packets.size(); k += step) {
    ++probe.probed;
    const auto received = frameAt(packets, channels, k, Take::Received);
    const auto concealed = frameAt(packets, channels, k, Take::Concealed);
    const auto fromNext = frameAt(packets, channels, k, Take::FromNext);
    if (fromNext != concealed && rmsOf(fromNext) >= 0.25 * rmsOf(received)) ++probe.recovered;
  }
  return probe;
}

}  // namespace audio::testing
