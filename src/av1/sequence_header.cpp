/*
 * Reads a sequence header bit by bit, in stream order, keeping the few fields of interest and
 * stepping over the rest. Since many fields are present only when an earlier flag says so, every
 * skipped field must still be measured exactly, or all later ones are read from the wrong place.
 * parseSequenceHeader goes as far as the picture size and fails if the data ends before that;
 * readColorConfig continues on the same reader, and running out there only leaves the colour
 * empty. findSequenceHeader locates the OBU first and then parses it.
 */
#include "av1/sequence_header.h"

#include "av1/obu.h"
#include "h264/bit_reader.h"

namespace av1 {

namespace {

constexpr unsigned kMaxUvlcZeros = 32;

// Discards `count` bits in reads of at most 32, and returns false when the data runs out. A count
// of 0 succeeds without reading.
bool skip(h264::BitReader& r, unsigned count) {
  for (; count > 32; count -= 32)
    if (!r.bits(32)) return false;
  return count == 0 || r.bits(count).has_value();
}

// uvlc(): leading zeros, a one, then as many bits (the value is not needed).
bool skipUvlc(h264::BitReader& r) {
  unsigned zeros = 0;
  for (;;) {
    auto done = r.flag();
    if (!done) return false;
    if (*done) break;
    ++zeros;
  }
  // With 32 or more leading zeros no value bits follow. Otherwise there are as many as zeros: 001
  // is followed by two.
  return zeros >= kMaxUvlcZeros || skip(r, zeros);
}

// The tools' flags after the size, then color_config(); nullopt when the
// payload ends first.
std::optional<ColorConfig> readColorConfig(h264::BitReader& r, const SequenceHeader& h) {
  auto flag = [&r] { return r.flag(); };
  if (!h.reducedStillPicture) {
    auto frameIds = flag();
    // Two frame id lengths, of 4 and 3 bits, present only when frame ids are in use.
    if (!frameIds || (*frameIds && !skip(r, 4 + 3))) return std::nullopt;
  }
  if (!skip(r, 3)) return std::nullopt;  // 128x128 superblocks, filter intra, intra edge filter
  if (!h.reducedStillPicture) {
    if (!skip(r, 4)) return std::nullopt;  // inter-intra, masked compound, warped motion, dual filter
    auto orderHint = flag();
    if (!orderHint || (*orderHint && !skip(r, 2))) return std::nullopt;  // jnt comp, ref frame mvs
    auto chooseScreenContent = flag();
    if (!chooseScreenContent) return std::nullopt;
    // Stays true when the choice is left to each frame, because the integer motion vector flag
    // follows in that case as well.
    bool screenContent = true;
    if (!*chooseScreenContent) {
      auto force = flag();
      if (!force) return std::nullopt;
      screenContent = *force;
    }
    if (screenContent) {
      auto chooseIntegerMv = flag();
      if (!chooseIntegerMv || (!*chooseIntegerMv && !skip(r, 1))) return std::nullopt;
    }
    // The order hint's length comes after the screen content fields, though the flag that
    // announces it was read before them.
    if (*orderHint && !skip(r, 3)) return std::nullopt;
  }
  if (!skip(r, 3)) return std::nullopt;  // superres, cdef, restoration
  ColorConfig c;
  auto highBitDepth = flag();
  if (!highBitDepth) return std::nullopt;
  c.bitDepth = *highBitDepth ? 10 : 8;
  // Only profile 2 has the second depth bit, and only after the first one is set; reading it
  // elsewhere would shift everything after it.
  if (h.profile == 2 && *highBitDepth) {
    auto twelve = flag();
    if (!twelve) return std::nullopt;
    if (*twelve) c.bitDepth = 12;
  }
  // Profile 1 has no monochrome bit, so the default of false stands.
  if (h.profile != 1) {
    auto mono = flag();
    if (!mono) return std::nullopt;
    c.monochrome = *mono;
  }
  auto described = flag();
  if (!described) return std::nullopt;
  std::uint32_t primaries = 2, transfer = 2, matrix = 2;  // unspecified
  if (*described) {
    auto p = r.bits(8), t = r.bits(8), m = r.bits(8);
    if (!p || !t || !m) return std::nullopt;
    primaries = *p, transfer = *t, matrix = *m;
  }
  constexpr std::uint32_t kBt709 = 1, kSrgb = 13, kIdentity = 0;
  if (c.monochrome) return c;  // 4:2:0 by definition, position unknown
  // This combination means RGB, which implies 4:4:4: neither a range bit nor subsampling bits
  // follow.
  if (primaries == kBt709 && transfer == kSrgb && matrix == kIdentity) {
    c.subsamplingX = c.subsamplingY = false;
    return c;
  }
  if (!skip(r, 1)) return std::nullopt;  // color_range
  if (h.profile == 1) {
    c.subsamplingX = c.subsamplingY = false;
  } else if (h.profile == 2) {
    // At 8 or 10 bits profile 2 is 4:2:2, with X keeping its default of true. At 12 bits the
    // stream spells the subsampling out, and the Y bit is there only when X is set.
    c.subsamplingY = false;
    if (c.bitDepth == 12) {
      auto x = flag();
      if (!x) return std::nullopt;
      c.subsamplingX = *x;
      if (c.subsamplingX) {
        auto y = flag();
        if (!y) return std::nullopt;
        c.subsamplingY = *y;
      }
    }
  }
  // Only 4:2:0 carries a chroma position; other layouts leave it at 0.
  if (c.subsamplingX && c.subsamplingY) {
    auto position = r.bits(2);
    if (!position) return std::nullopt;
    c.chromaSamplePosition = static_cast<std::uint8_t>(*position);
  }
  return c;
}

}  // namespace

base::Result<SequenceHeader> parseSequenceHeader(std::span<const std::uint8_t> payload) {
  h264::BitReader r(payload);
  const auto ended = base::fail("AV1 sequence header: ends early");
  SequenceHeader h;
  auto head = r.bits(5);  // seq_profile (3), still_picture, reduced_still_picture_header
  if (!head) return ended;
  h.profile = static_cast<std::uint8_t>(*head >> 2);
  h.reducedStillPicture = *head & 1;
  if (h.reducedStillPicture) {
    auto level = r.bits(5);
    if (!level) return ended;
    h.levelIdx = static_cast<std::uint8_t>(*level);
  } else {
    auto timing = r.flag();
    if (!timing) return ended;
    bool decoderModel = false;
    unsigned bufferDelayLength = 0;
    if (*timing) {
      if (!skip(r, 32 + 32)) return ended;  // num_units_in_display_tick, time_scale
      auto equalInterval = r.flag();
      if (!equalInterval || (*equalInterval && !skipUvlc(r))) return ended;
      auto model = r.flag();
      if (!model) return ended;
      decoderModel = *model;
      if (decoderModel) {
        auto delayLength = r.bits(5);
        if (!delayLength || !skip(r, 32 + 5 + 5)) return ended;  // decoding tick, two lengths
        // Stored as length minus one, and needed below to skip each operating point's two delays:
        // a stored 9 means 10 bits each, so 21 with the flag after them.
        bufferDelayLength = *delayLength + 1;
      }
    }
    auto initialDelay = r.flag();
    auto points = r.bits(5);
    if (!initialDelay || !points) return ended;
    // The count is also stored minus one, so 0 still means one point. Only point 0 is kept, but
    // the others must be walked because the picture size comes after them.
    for (unsigned i = 0; i <= *points; ++i) {
      auto idcAndLevel = r.bits(12 + 5);
      if (!idcAndLevel) return ended;
      const auto level = static_cast<std::uint8_t>(*idcAndLevel & 0x1F);
      if (i == 0) h.levelIdx = level;
      // The tier bit exists only for levels above 7; below that the tier stays main.
      if (level > 7) {
        auto tier = r.flag();
        if (!tier) return ended;
        if (i == 0) h.highTier = *tier;
      }
      if (decoderModel) {
        auto present = r.flag();
        if (!present || (*present && !skip(r, 2 * bufferDelayLength + 1))) return ended;
      }
      if (*initialDelay) {
        auto present = r.flag();
        if (!present || (*present && !skip(r, 4))) return ended;
      }
    }
  }
  auto bits = r.bits(8);  // frame_width_bits_minus_1, frame_height_bits_minus_1
  if (!bits) return ended;
  // The declarators run left to right, so width is read first. Size bits of 0xAA make both fields
  // 11 bits long, and a stored 1919 means 1920.
  auto width = r.bits((*bits >> 4) + 1), height = r.bits((*bits & 0x0F) + 1);
  if (!width || !height) return ended;
  h.maxWidth = *width + 1;
  h.maxHeight = *height + 1;
  // Needs the profile and the reduced flag already set in `h`. An empty result is no failure: the
  // size is still returned, and buildCodecConfig falls back to default colours.
  h.color = readColorConfig(r, h);
  return h;
}

std::optional<SequenceHeader> findSequenceHeader(const base::SharedBytes& obus) {
  ObuReader reader(obus);
  for (;;) {
    auto obu = reader.next();
    if (!obu || !*obu) return std::nullopt;
    if ((*obu)->type != kObuSequenceHeader) continue;
    auto header = parseSequenceHeader((*obu)->payload.span());
    // A first header that does not parse ends the search; later ones are not tried.
    if (!header) return std::nullopt;
    return *header;
  }
}

}  // namespace av1
