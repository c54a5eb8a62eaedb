#include "h264/bit_reader.h"

#include <gtest/gtest.h>

#include "test_bytes.h"

using h264test::Bytes;

TEST(Rbsp, EmulationPreventionBytesAreRemoved) {
  struct Case {
    Bytes escaped, rbsp;
  } cases[] = {
      {{0x00, 0x00, 0x03, 0x01}, {0x00, 0x00, 0x01}},
      {{0x00, 0x00, 0x03, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00, 0x00}},
      {{0x00, 0x03, 0x00}, {0x00, 0x03, 0x00}},                    // one zero only: kept
      {{0x00, 0x00, 0x00, 0x03}, {0x00, 0x00, 0x00}},              // three zeros, then 03
      {{0x00, 0x00, 0x03, 0x03}, {0x00, 0x00, 0x03}},              // the second 03 is data
      {{0x12, 0x34}, {0x12, 0x34}},
  };
  for (const auto& c : cases) EXPECT_EQ(h264::unescapeRbsp(c.escaped), c.rbsp);
}

TEST(BitReader, FixedWidthAndExpGolombFields) {
  // 1 | 010 | 011 | 00100 | 00101 | 0001000 | 11111111
  // u1=1, ue=1, ue=2, ue=3, se(codeNum 4)=-2, se(codeNum 7)=+4, u8=255
  Bytes data = {0b10100110, 0b01000010, 0b10001000, 0b11111111};
  h264::BitReader r(data);
  EXPECT_EQ(r.bits(1), 1u);
  EXPECT_EQ(r.ue(), 1u);
  EXPECT_EQ(r.ue(), 2u);
  EXPECT_EQ(r.ue(), 3u);
  EXPECT_EQ(r.se(), -2);
  EXPECT_EQ(r.se(), 4);
  EXPECT_EQ(r.bitsLeft(), 8u);
  EXPECT_EQ(r.bits(8), 255u);
  EXPECT_EQ(r.flag(), std::nullopt);  // past the end
}

TEST(BitReader, ExpGolombLimits) {
  // 31 zeros, a one, 31 ones: the largest code that fits 32 bits.
  Bytes largest = {0x00, 0x00, 0x00, 0x01, 0xFF, 0xFF, 0xFF, 0xFE};
  EXPECT_EQ(h264::BitReader(largest).ue(), 0xFFFFFFFEu);
  // 32 zeros: longer than any 32-bit code.
  Bytes tooLong = {0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  EXPECT_EQ(h264::BitReader(tooLong).ue(), std::nullopt);
  // A code whose suffix runs past the end.
  Bytes cut = {0b00000001};  // seven zeros, a one, and no room for 7 suffix bits
  EXPECT_EQ(h264::BitReader(cut).ue(), std::nullopt);
}
