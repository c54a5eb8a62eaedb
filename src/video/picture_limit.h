#pragma once
// How large a picture the re-encoder takes. Larger feeds are forwarded as
// they are: re-encoding them would cost more memory and time than the
// bridge should give one feed, for pictures viewers could not decode anyway.

#include <cstdint>

namespace video {

// 4096x2304: the largest H.264 picture Chromium's decoders take (also level
// 5.1's largest, 36,864 macroblocks). A pixel count, since memory and
// encoding time go with it, so a portrait 2304x4096 feed passes as well.
constexpr std::int64_t kMaxReencodePixels = 4096 * 2304;

struct PictureSize {
  std::uint32_t width = 0;  // 0: not known yet
  std::uint32_t height = 0;
};

// The luma samples of a picture as libavcodec's decoder counts them against
// its limit (AVCodecContext::max_pixels) at most: rows padded to 64 samples,
// the height to whole macroblock pairs (32). So a picture that fits here is
// never refused by a decoder given the same limit.
std::int64_t paddedPixels(PictureSize size);

// An unknown size fits: the decoder's own limit still holds.
inline bool fitsReencoding(PictureSize size, std::int64_t maxPixels) { return paddedPixels(size) <= maxPixels; }

}  // namespace video
