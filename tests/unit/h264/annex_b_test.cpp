/*
 * Checks how a byte stream with start codes is cut into units, and that those units survive a trip
 * through the length-prefixed form. The split returns views into the input, so the stream must
 * outlive them; the tests copy the bytes out before comparing.
 */
#include "h264/annex_b.h"

#include <gtest/gtest.h>

#include <string>

#include "h264/avcc.h"
#include "test_bytes.h"

using h264test::Bytes;

namespace {

// One input stream and the units expected from it, without start codes; an empty list means
// nothing is found, which is not an error.
struct SplitCase {
  std::string name;
  Bytes stream;
  std::vector<Bytes> units;
};

std::vector<SplitCase> splitCases() {
  return {
      {"three-byte start codes", {0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88, 0x84}, {{0x09, 0xF0}, {0x65, 0x88, 0x84}}},
      {"four-byte start codes", {0, 0, 0, 1, 0x67, 0x42, 0, 0, 0, 1, 0x68, 0xCE}, {{0x67, 0x42}, {0x68, 0xCE}}},
      {"trailing zero bytes are not the unit's", {0, 0, 1, 0x41, 0x9A, 0, 0, 0, 0, 0, 1, 0x41, 0x9B, 0, 0},
       {{0x41, 0x9A}, {0x41, 0x9B}}},
      // Emulation prevention keeps 00 00 03 inside a unit; it is no start code.
      {"00 00 03 stays inside", {0, 0, 1, 0x65, 0, 0, 3, 1, 0x20}, {{0x65, 0, 0, 3, 1, 0x20}}},
      {"bytes before the first start code are dropped", {0x41, 0x9A, 0, 0, 1, 0x06, 0x05}, {{0x06, 0x05}}},
      {"empty units are dropped", {0, 0, 1, 0, 0, 1, 0, 0, 0, 1, 0x09, 0x10}, {{0x09, 0x10}}},
      {"a start code at the very end", {0, 0, 1, 0x09, 0x10, 0, 0, 1}, {{0x09, 0x10}}},
      {"no start code", {0x65, 0x88, 0, 0, 2, 0, 1}, {}},
      {"empty", {}, {}},
  };
}

}  // namespace

TEST(SplitAnnexB, Cases) {
  for (const auto& c : splitCases()) {
    SCOPED_TRACE(c.name);
    auto units = h264::splitAnnexB(c.stream);
    std::vector<Bytes> got;
    for (const auto& u : units) {
      // Pins each view inside the input buffer, which a comparison of contents alone would not
      // show.
      EXPECT_GE(u.data(), c.stream.data());
      EXPECT_LE(u.data() + u.size(), c.stream.data() + c.stream.size());
      got.emplace_back(u.begin(), u.end());
    }
    EXPECT_EQ(got, c.units);
  }
}

// What toAvcc writes splitAvcc reads back unit for unit, and an x264-sized
// unit (over 64 KiB) gets all four length bytes.
TEST(ToAvcc, SplitsBackIntoTheSameUnits) {
  // The pattern steps by 7 per byte, so two zeros never meet and no start code arises inside the
  // unit. Its last byte is 121, not zero, so trimming trailing zeros takes nothing away.
  const Bytes big = h264test::nal(0x65, 70000);
  Bytes stream = {0, 0, 0, 1, 0x09, 0xF0, 0, 0, 1};
  stream.insert(stream.end(), big.begin(), big.end());
  const auto units = h264::splitAnnexB(stream);
  const base::SharedBytes avcc(h264::toAvcc(units));
  ASSERT_EQ(avcc.size(), 4 + 2 + 4 + big.size());
  // The first unit takes 4 + 2 bytes, so the second length sits at offsets 6 to 9: 70000 is
  // 0x00011170, big-endian.
  EXPECT_EQ(Bytes(avcc.data() + 6, avcc.data() + 10), (Bytes{0x00, 0x01, 0x11, 0x70}));
  auto back = h264::splitAvcc(avcc);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->size(), 2u);
  EXPECT_EQ(h264test::bytesOf((*back)[0]), (Bytes{0x09, 0xF0}));
  EXPECT_EQ(h264test::bytesOf((*back)[1]), big);
}
