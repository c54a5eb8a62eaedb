#pragma once
// One Opus packet on its way to the audio track.

#include <cstdint>

#include "base/bytes.h"

namespace audio {

inline constexpr int kOpusSampleRate = 48000;
inline constexpr int kOpusFrameSamples = 960;  // 20 ms at 48 kHz
inline constexpr std::int64_t kOpusFrameNs = 20'000'000;

struct OpusFrame {
  base::SharedBytes packet;  // one Opus packet (RFC 6716)
  // On the publisher's clock: when the packet's first decoded sample is to
  // be heard, so the audio keeps its place against the video.
  std::int64_t timeNs = 0;
};

}  // namespace audio
