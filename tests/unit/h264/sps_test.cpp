/*
 * Checks the SPS parser against encoder output and against units built by hand. The fixture table
 * pairs each file with the values it must yield and the bit where its timing fields end. That bit
 * also fixes the shortest prefix that may parse, which escapedPrefixFor converts from unescaped
 * bits to escaped bytes. The last test covers units that must be refused and one without VUI that
 * must not.
 */
#include "h264/sps.h"

#include <gtest/gtest.h>

#include <string>

#include "h264/bit_reader.h"
#include "test_bytes.h"

using namespace h264test;

namespace {

// Expected values as ffmpeg's trace_headers bitstream filter reads the same
// units (see tests/data/h264/README.md). timingEndBit is the RBSP bit offset
// (NAL header byte = bits 0..7) of fixed_frame_rate_flag, the last field read.
struct SpsFixture {
  std::string file;
  unsigned profile, level, id, chroma, bitDepth;
  bool scaling;
  unsigned pocType, width, height;
  bool frameMbsOnly;
  std::uint32_t unitsInTick, timeScale;
  bool fixedFrameRate;
  std::size_t timingEndBit;
};

const SpsFixture kFixtures[] = {
    {"baseline.sps", 66, 30, 0, 1, 8, false, 2, 642, 362, true, 1, 50, false, 158},
    {"main.sps", 77, 30, 0, 1, 8, false, 0, 642, 362, true, 1, 50, false, 159},
    {"high.sps", 100, 30, 0, 1, 8, false, 0, 642, 362, true, 1, 50, false, 166},
    {"high10.sps", 110, 30, 0, 1, 10, false, 0, 642, 362, true, 1, 50, false, 170},
    {"high422.sps", 122, 30, 0, 2, 8, false, 0, 642, 362, false, 1, 50, false, 167},
    {"high444.sps", 244, 30, 0, 3, 8, false, 0, 642, 362, true, 1, 50, false, 169},
    {"high-cqm.sps", 100, 31, 0, 1, 8, false, 0, 1280, 720, true, 1001, 60000, false, 156},
    {"high-scaling.sps", 100, 40, 3, 1, 8, true, 1, 1920, 1080, true, 1001, 60000, true, 902},
    {"high444-scaling.sps", 244, 40, 3, 3, 8, true, 1, 1920, 1080, true, 1001, 60000, true, 1404},
};

// The shortest prefix of the escaped unit whose RBSP holds `bits` bits.
std::size_t escapedPrefixFor(const Bytes& unit, std::size_t bits) {
  // Rounds up to whole bytes: flag bit 158 makes 159 bits, which need 20.
  const std::size_t rbspBytes = (bits + 7) / 8;
  for (std::size_t n = 1; n <= unit.size(); ++n) {
    Bytes head(unit.begin(), unit.begin() + n);
    // The header byte is counted by the 1 and kept out of the unescaping. Prefixes are tried in
    // turn because the number of escape bytes removed depends on what the prefix holds.
    if (1 + h264::unescapeRbsp(std::span(head).subspan(1)).size() >= rbspBytes) return n;
  }
  // One more than the size means that no prefix is long enough; the caller's ASSERT_LE catches it.
  return unit.size() + 1;
}

}  // namespace

TEST(Sps, ReadsEncoderUnitsOfSeveralProfiles) {
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f.file);
    const Bytes unit = readFixture(f.file);
    // readFixture returns no bytes for a file it cannot open, so this tells a missing fixture from
    // a parse error.
    ASSERT_FALSE(unit.empty());
    auto sps = h264::parseSps(unit);
    ASSERT_TRUE(sps) << sps.error().message();
    EXPECT_EQ(sps->profileIdc, f.profile);
    EXPECT_EQ(sps->levelIdc, f.level);
    EXPECT_EQ(sps->id, f.id);
    EXPECT_EQ(sps->chromaFormatIdc, f.chroma);
    EXPECT_EQ(sps->bitDepthLuma, f.bitDepth);
    EXPECT_EQ(sps->scalingMatrixPresent, f.scaling);
    EXPECT_EQ(sps->picOrderCntType, f.pocType);
    EXPECT_EQ(sps->width, f.width);
    EXPECT_EQ(sps->height, f.height);
    EXPECT_EQ(sps->frameMbsOnly, f.frameMbsOnly);
    EXPECT_TRUE(sps->vuiPresent);
    ASSERT_TRUE(sps->timing.has_value());
    EXPECT_EQ(sps->timing->numUnitsInTick, f.unitsInTick);
    EXPECT_EQ(sps->timing->timeScale, f.timeScale);
    EXPECT_EQ(sps->timing->fixedFrameRate, f.fixedFrameRate);
  }
}

TEST(Sps, AUnitEndingBeforeTheEndOfTheTimingInfoIsRejected) {
  for (const auto& f : kFixtures) {
    SCOPED_TRACE(f.file);
    const Bytes unit = readFixture(f.file);
    // Exactly the bytes up to fixed_frame_rate_flag are needed (after
    // emulation prevention is undone): one byte fewer must fail.
    const std::size_t needed = escapedPrefixFor(unit, f.timingEndBit + 1);
    ASSERT_LE(needed, unit.size());
    for (std::size_t n = 0; n < unit.size(); ++n) {
      Bytes head(unit.begin(), unit.begin() + n);
      // Tested both ways: prefixes of at least the needed length must parse although the unit's
      // tail is cut off, so the parser may not ask for anything after the flag.
      EXPECT_EQ(h264::parseSps(head).has_value(), n >= needed) << "prefix " << n;
    }
  }
}

TEST(Sps, EmulationPreventionIsUndoneBeforeReading) {
  // x264 writes num_units_in_tick = 1 as 00 00 00 01, escaped as 00 00 03 00 01.
  const Bytes unit = readFixture("baseline.sps");
  bool escaped = false;
  for (std::size_t i = 2; i < unit.size(); ++i)
    escaped |= unit[i - 2] == 0 && unit[i - 1] == 0 && unit[i] == 3;
  // Without an escape sequence in the fixture, the check below would pass even if nothing were
  // unescaped.
  ASSERT_TRUE(escaped);
  EXPECT_EQ(h264::parseSps(unit)->timing->numUnitsInTick, 1u);
}

TEST(Sps, RejectsWhatIsNotAReadableSps) {
  Bytes cut = baselineSps(0);
  // The last byte holds the four closing one-bit flags, so without it the parser has none of them
  // to read.
  cut.pop_back();
  Bytes badId = {0x67, 0x42, 0xC0, 0x1E, 0x00, 0x00, 0x80};  // ue with 16 zeros: id 65535
  struct Case {
    std::string name;
    Bytes unit;
  } cases[] = {
      {"empty", {}},
      {"header only", {0x67}},
      {"not an SPS", {0x68, 0xEB, 0xE3, 0xCB}},
      {"id out of range", badId},
      {"no VUI, cut after the size", cut},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(h264::parseSps(c.unit));
  }
  // The same kind of unit left whole parses, so a missing VUI alone is no ground for refusal. 20 x
  // 15 macroblocks of 16 pixels give 320 x 240.
  auto noVui = h264::parseSps(baselineSps(5, 20, 15));
  ASSERT_TRUE(noVui);
  EXPECT_EQ(noVui->id, 5u);
  EXPECT_EQ(noVui->width, 320u);
  EXPECT_EQ(noVui->height, 240u);
  EXPECT_FALSE(noVui->vuiPresent);
}
