/*
 * Checks how loss and bandwidth reports are read out of RTCP compound packets. Small builders
 * write well-formed packets byte by byte, join() strings them into a compound, and cut() and
 * with() damage them for the failing cases. One table then runs every compound through the reader,
 * collects what its callback is given and compares that with the expected list. Reports are
 * delivered as the reader goes along, so those ahead of a bad packet still count although the call
 * returns an error.
 */
#include "rtp/rtcp_feedback.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();

void put32(Bytes& b, std::uint32_t v) {
  // Most significant byte first, the network order of RTCP fields.
  for (int shift = 24; shift >= 0; shift -= 8) b.push_back(static_cast<std::uint8_t>(v >> shift));
}

// A header whose length field says `words` 32-bit words follow it.
Bytes header(std::uint8_t count, std::uint8_t type, std::uint16_t words, bool padding = false) {
  // 0x80 is version 2 in the top two bits and 0x20 the padding flag. The count shares the byte and
  // has only the low five bits, so it must stay below 32.
  return {static_cast<std::uint8_t>(0x80 | (padding ? 0x20 : 0) | count), type, static_cast<std::uint8_t>(words >> 8),
          static_cast<std::uint8_t>(words)};
}

struct Block {
  std::uint32_t ssrc;
  std::uint8_t fraction;
};

// A block is 4 + 1 + 19 = 24 bytes, the six words per block that rr() and sr() put in their
// length. The filler is not zero, so a fraction read from the wrong offset would show.
void putBlocks(Bytes& b, const std::vector<Block>& blocks) {
  for (const auto& block : blocks) {
    put32(b, block.ssrc);
    b.push_back(block.fraction);
    for (int i = 0; i < 19; ++i) b.push_back(0x5A);  // cumulative lost, sequence, jitter, LSR, DLSR
  }
}

Bytes rr(const std::vector<Block>& blocks) {
  // The length leaves out the header's own word: one word for the sender and six per block, so 19
  // for three blocks.
  Bytes b = header(static_cast<std::uint8_t>(blocks.size()), 201, static_cast<std::uint16_t>(1 + 6 * blocks.size()));
  put32(b, 0x11111111);
  putBlocks(b, blocks);
  return b;
}

Bytes sr(const std::vector<Block>& blocks) {
  // Six words come before the blocks: the sender's SSRC and five of sender information.
  Bytes b = header(static_cast<std::uint8_t>(blocks.size()), 200, static_cast<std::uint16_t>(6 + 6 * blocks.size()));
  put32(b, 0x22222222);
  for (int i = 0; i < 5; ++i) put32(b, 0x01020304);  // NTP, RTP time, counts
  putBlocks(b, blocks);
  return b;
}

// The bitrate is mantissa times 2 to the exponent. Six bits of exponent share a byte with the top
// two of the 18 mantissa bits: 15625 with exponent 6 is written 18 3D 09 and means 15625 * 64 =
// 1,000,000.
Bytes remb(unsigned exponent, std::uint32_t mantissa, const std::vector<std::uint32_t>& ssrcs) {
  Bytes b = header(15, 206, static_cast<std::uint16_t>(4 + ssrcs.size()));
  put32(b, 0x33333333);
  put32(b, 0);
  b.insert(b.end(), {'R', 'E', 'M', 'B'});
  b.push_back(static_cast<std::uint8_t>(ssrcs.size()));
  b.push_back(static_cast<std::uint8_t>((exponent << 2) | (mantissa >> 16)));
  b.push_back(static_cast<std::uint8_t>(mantissa >> 8));
  b.push_back(static_cast<std::uint8_t>(mantissa));
  for (auto s : ssrcs) put32(b, s);
  return b;
}

// A packet type without feedback, which the reader has to step over by its length to reach what
// follows.
Bytes sdes() {
  Bytes b = header(1, 202, 2);
  put32(b, 0x44444444);
  b.insert(b.end(), {1, 1, 'x', 0});  // CNAME "x", end
  return b;
}

// Has the same packet type as remb(), 206, and differs in the count field: 1 here, 15 there.
Bytes pli(std::uint32_t media) {
  Bytes b = header(1, 206, 2);
  put32(b, 0x33333333);
  put32(b, media);
  return b;
}

Bytes join(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Shortens the bytes but leaves the length field alone, so the header promises more than is there.
// `n` must not exceed the size.
Bytes cut(Bytes b, std::size_t n) {
  b.resize(b.size() - n);
  return b;
}

// Works on a copy, so the packet passed in can serve several cases.
Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}

struct Seen {
  std::uint32_t ssrc;
  std::optional<std::int64_t> remb;
  std::optional<int> fraction;  // in 256ths
  bool operator==(const Seen&) const = default;
};

// GoogleTest prints mismatches with this, in place of raw bytes.
std::ostream& operator<<(std::ostream& os, const Seen& s) {
  os << s.ssrc;
  if (s.remb) os << " remb " << *s.remb;
  if (s.fraction) os << " lost " << *s.fraction << "/256";
  return os;
}

Seen rembOf(std::uint32_t ssrc, std::int64_t bps) { return {ssrc, bps, std::nullopt}; }
Seen lossOf(std::uint32_t ssrc, int fraction) { return {ssrc, std::nullopt, fraction}; }

TEST(RtcpFeedback, ReportsEveryStreamTheCompoundNames) {
  const Bytes rembOne = remb(6, 15625, {0xA});  // 1 000 000
  // Padding takes three changes that must agree: the flag, a length one word larger, and a last
  // byte that counts the padding, itself included.
  const Bytes padded = [] {
    Bytes b = rr({{0xB, 0}});
    b[0] |= 0x20;
    b[3] += 1;
    b.insert(b.end(), {0, 0, 0, 4});
    return b;
  }();
  struct Case {
    std::string name;
    Bytes compound;
    // In the order of the callbacks; a failing case still lists what came before the fault.
    std::vector<Seen> reports;
    bool ok;
  };
  // The clamp starts where the value no longer fits: 0x3FFFF << 45 is 2^63 - 2^45, and one more
  // shift is too large. In a REMB, byte 12 starts the identifier and byte 16 is the SSRC count. An
  // empty receiver report has 8 bytes, so its byte 7 is read as the padding count once the flag is
  // set: 9 is more than the packet, and 0 does not even count itself.
  const std::vector<Case> cases = {
      {"remb for one ssrc", rembOne, {rembOf(0xA, 1'000'000)}, true},
      {"remb lists several ssrcs", remb(3, 154321, {0xA, 0xB, 0xC}),
       {rembOf(0xA, 154321 * 8), rembOf(0xB, 154321 * 8), rembOf(0xC, 154321 * 8)}, true},
      {"remb naming none", remb(10, 7, {}), {}, true},
      {"remb of zero", remb(63, 0, {0xA}), {rembOf(0xA, 0)}, true},
      {"largest mantissa, exponent 0", remb(0, 0x3FFFF, {0xA}), {rembOf(0xA, 0x3FFFF)}, true},
      {"largest value below 2^63", remb(45, 0x3FFFF, {0xA}), {rembOf(0xA, std::int64_t{0x3FFFF} << 45)}, true},
      {"one past 63 bits clamps", remb(46, 0x3FFFF, {0xA}), {rembOf(0xA, kMax)}, true},
      {"2^63 clamps", remb(63, 1, {0xA}), {rembOf(0xA, kMax)}, true},
      {"largest exponent and mantissa clamp", remb(63, 0x3FFFF, {0xA}), {rembOf(0xA, kMax)}, true},
      {"rr with several blocks", rr({{0xA, 0}, {0xB, 25}, {0xC, 255}}), {lossOf(0xA, 0), lossOf(0xB, 25), lossOf(0xC, 255)},
       true},
      {"rr without blocks", rr({}), {}, true},
      {"sr with blocks", sr({{0xA, 128}, {0xB, 1}}), {lossOf(0xA, 128), lossOf(0xB, 1)}, true},
      {"compound of sr, sdes and remb", join({sr({{0xA, 3}}), sdes(), rembOne}), {lossOf(0xA, 3), rembOf(0xA, 1'000'000)},
       true},
      {"reduced size: remb alone after a pli", join({pli(0xA), rembOne}), {rembOf(0xA, 1'000'000)}, true},
      {"padded rr", padded, {lossOf(0xB, 0)}, true},
      {"other application feedback", with(rembOne, 12, 'X'), {}, true},
      {"empty", {}, {}, true},
      {"truncated header", Bytes{0x80, 201}, {}, false},
      {"length past the end", cut(rr({{0xA, 9}}), 4), {}, false},
      {"rr count past its length", with(rr({{0xA, 9}}), 0, 0x82), {}, false},
      {"sr too short for its sender info", with(sr({}), 3, 1), {}, false},
      {"remb ssrc count past its length", with(rembOne, 16, 2), {}, false},
      {"remb count at its limit", with(remb(0, 1, {0xA}), 16, 255), {}, false},
      {"version 1", with(rembOne, 0, 0x4F), {}, false},
      {"padding longer than the packet", with(with(rr({}), 0, 0xA0), 7, 9), {}, false},
      {"zero padding", with(with(rr({}), 0, 0xA0), 7, 0), {}, false},
      {"a bad packet ends the compound", join({rr({{0xA, 7}}), {0x80, 201, 0xFF, 0xFF}, rembOne}), {lossOf(0xA, 7)}, false},
      {"garbage after a good packet", join({rembOne, Bytes{0x13, 0x37, 0x00}}), {rembOf(0xA, 1'000'000)}, false},
  };
  for (const auto& c : cases) {
    std::vector<Seen> seen;
    const auto st = rtp::readReceiverFeedback(c.compound, [&](const rtp::FeedbackReport& r) {
      Seen s{r.ssrc, r.feedback.rembBps, std::nullopt};
      // The reader gives a fraction of one; adding a half before the cast rounds it, so 25/256
      // cannot come back as 24.
      if (r.feedback.fractionLost) s.fraction = static_cast<int>(*r.feedback.fractionLost * 256 + 0.5);
      seen.push_back(s);
    });
    EXPECT_EQ(seen, c.reports) << c.name;
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (!st) {
      EXPECT_FALSE(st.error().message().empty()) << c.name;
    }
  }
}

}  // namespace
