#include "av1/sequence_header.h"

#include "av1/obu.h"
#include "h264/bit_reader.h"

namespace av1 {

namespace {

constexpr unsigned kMaxUvlcZeros = 32;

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
  return zeros >= kMaxUvlcZeros || skip(r, zeros);
}

}  // namespace

base::Result<SequenceHeader> parseSequenceHeader(std::span<const std::uint8_t> payload) {
  h264::BitReader r(payload);
  const auto ended = base::fail("AV1 sequence header: ends early");
  SequenceHeader h;
  auto head = r.bits(5);  // seq_profile (3), still_picture, reduced_still_picture_header
  if (!head) return ended;
  h.profile = static_cast<std::uint8_t>(*head >> 2);
  if (*head & 1) {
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
        bufferDelayLength = *delayLength + 1;
      }
    }
    auto initialDelay = r.flag();
    auto points = r.bits(5);
    if (!initialDelay || !points) return ended;
    for (unsigned i = 0; i <= *points; ++i) {
      auto idcAndLevel = r.bits(12 + 5);
      if (!idcAndLevel) return ended;
      const auto level = static_cast<std::uint8_t>(*idcAndLevel & 0x1F);
      if (i == 0) h.levelIdx = level;
      if (level > 7 && !r.flag()) return ended;  // seq_tier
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
  auto width = r.bits((*bits >> 4) + 1), height = r.bits((*bits & 0x0F) + 1);
  if (!width || !height) return ended;
  h.maxWidth = *width + 1;
  h.maxHeight = *height + 1;
  return h;
}

std::optional<SequenceHeader> findSequenceHeader(const base::SharedBytes& obus) {
  ObuReader reader(obus);
  for (;;) {
    auto obu = reader.next();
    if (!obu || !*obu) return std::nullopt;
    if ((*obu)->type != kObuSequenceHeader) continue;
    auto header = parseSequenceHeader((*obu)->payload.span());
    if (!header) return std::nullopt;
    return *header;
  }
}

}  // namespace av1
