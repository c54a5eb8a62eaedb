// The transcoder fed HEVC or AV1 as a publisher could send it: records and
// access units in any order, any bytes, pictures up to 128x128. It must
// never crash or hold memory, and fails only on a picture x264 cannot take
// (a broken unit is skipped); what comes out is H.264 whose key frames carry
// their SPS and PPS, at presentation times that came in.
//
// Input: one byte (even: HEVC, odd: AV1), then chunks of one flags byte
// (1: key frame, 2: a decoder configuration record, 4 and 8: a composition
// offset of 1 to 3 frames), a 16-bit big-endian length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <set>
#include <vector>

#include "video/transcoder.h"

namespace {

constexpr std::size_t kMaxChunks = 48;
constexpr std::int64_t kFrameNs = 33'333'333;

bool hasNal(const video::EncodedAccessUnit& au, int type) {
  for (const auto& u : au.units)
    if (!u.empty() && (u[0] & 0x1F) == type) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const auto codec = data[0] % 2 == 0 ? video::SourceCodec::Hevc : video::SourceCodec::Av1;
  video::TranscoderSettings settings;
  settings.maxPixels = 128 * 128;
  settings.threads = 1;
  auto transcoder = video::newTranscoder(codec, settings);
  if (!transcoder) __builtin_trap();  // both decoders are part of Debian's libavcodec
  std::set<std::int64_t> times;
  std::vector<video::EncodedAccessUnit> out;
  std::size_t at = 1, frames = 0;
  for (std::size_t chunk = 0; chunk < kMaxChunks && size - at >= 3; ++chunk) {
    const std::uint8_t flags = data[at];
    const std::size_t length = std::size_t{data[at + 1]} << 8 | data[at + 2];
    at += 3;
    if (length > size - at) break;
    const base::SharedBytes bytes(base::Buffer(data + at, data + at + length));
    at += length;
    if (flags & 2) {
      (void)(*transcoder)->configure(bytes.span());  // a broken record is the session's to refuse
      continue;
    }
    video::AccessUnit au;
    au.data = bytes;
    au.dtsNs = static_cast<std::int64_t>(frames++) * kFrameNs;
    au.ptsNs = au.dtsNs + ((flags >> 2) & 3) * kFrameNs;
    au.keyFrame = flags & 1;
    times.insert(au.ptsNs);
    auto st = (*transcoder)->transcode(au, false, out);
    if (st) continue;
    // The one error a feed can cause: a picture too narrow or low for x264
    // (under 2 samples); it ends the input, as it ends the re-encoder.
    if (st.error().message().rfind("x264 cannot encode ", 0) != 0) __builtin_trap();
    break;
  }
  for (const auto& au : out) {
    if (au.units.empty() || !times.count(au.ptsNs)) __builtin_trap();
    if (au.keyFrame && !(hasNal(au, 7) && hasNal(au, 8))) __builtin_trap();
  }
  return 0;
}
