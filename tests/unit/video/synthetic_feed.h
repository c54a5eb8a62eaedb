#pragma once
// Feeds made in the test, as a publisher's libx264 would make them, and a
// viewer's decoder for what comes out: for the transcoder's and the layer
// encoder's tests.

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "video/access_unit.h"

namespace video::synthetic {

using Bytes = std::vector<std::uint8_t>;

struct Feed {
  Bytes decoderConfig;
  std::vector<AccessUnit> units;
};

// The pattern of frame t: a diagonal gradient moving by 4 levels a frame,
// on 8-bit luma levels; chroma flat.
int patternLuma(int x, int y, int t);

struct SourceFormat {
  std::string name;
  int bitDepth;
  int csp;  // X264_CSP_I420 / I422 / I444
  const char* profile;
  // The pictures' size; the table gives odd ones too.
  int width = 320;
  int height = 180;
};
inline void PrintTo(const SourceFormat& s, std::ostream* os) { *os << s.name; }

// libx264 as a publisher would run it, with B-frames (3), a key frame every
// 30 frames at 30 fps: AVCC units and the decoder configuration record made
// from its headers. With `noisy` the luma has grain no encoder can predict,
// so the rate an encoder is given is the rate it spends.
Feed synthesize(const SourceFormat& format, int width, int height, int frames, bool noisy = false);

struct Decoded {
  int frames = 0;
  int bFrames = 0;
  int keyFrames = 0;
  std::set<int> formats;
  std::set<int> profiles;
  int width = 0;
  int height = 0;
  std::vector<std::pair<int, int>> sizes;  // of each picture, in output order
  int hasBFrames = -1;
  double meanLumaError = 0;  // against the pattern, frames with a known time
};

// Decodes re-encoded output as a viewer's decoder would; with
// `checkPattern` the luma is compared with the pattern of each picture's
// time, the source's sample under each taken for a picture made smaller by
// `scaleX` and `scaleY`.
Decoded decodeOutput(const std::vector<EncodedAccessUnit>& units, bool checkPattern, double scaleX = 1,
                     double scaleY = 1);

}  // namespace video::synthetic
