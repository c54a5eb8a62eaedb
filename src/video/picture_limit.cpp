/*
 * Pads each side up before multiplying, in 64 bits: 1920x1080 counts as 1920x1088.
 */
#include "video/picture_limit.h"

namespace video {

namespace {

std::int64_t roundUp(std::uint32_t v, std::int64_t to) { return (std::int64_t{v} + to - 1) / to * to; }

}  // namespace

std::int64_t paddedPixels(PictureSize size) { return roundUp(size.width, 64) * roundUp(size.height, 32); }

}  // namespace video
