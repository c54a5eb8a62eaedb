// The hvcC records x265 (through ffmpeg) writes, and broken ones: what the
// record and its SPS say, or why they are refused.

#include "hevc/decoder_config.h"

#include <gtest/gtest.h>

#include "cases/bytes.h"
#include "hevc/sps.h"

namespace hevc {
namespace {

using rtmp::testing::Bytes;
using rtmp::testing::cat;
using rtmp::testing::hex;

// ffmpeg -f lavfi -i testsrc2=size=WxH -frames:v 2 -c:v libx265 -x265-params info=0 -pix_fmt FORMAT out.mp4,
// the hvcC box's body.
const Bytes k64x64 = hex(
    "0101600000009000000000001ef000fcfdf8f800000f03200001001840010c01ffff01600000030090000003000003001e9598"
    "09210001002842010101600000030090000003000003001ea020810596566924caf0168080000003008000000f042200010007"
    "4401c172b42240");
// Main 10 at level 4: byte 12 is 0x78 = 120, thirty times the level, and the low three bits of
// byte 17 (0xfa) are 2, which means 8 + 2 = 10 bits.
const Bytes k1080p10 = hex(
    "01022000000090000000000078f000fcfdfafa00000f03200001001840010c01ffff0220000003009000000300000300789598"
    "09210001002c420101022000000300900000030000030078a003c08010e4d96566924caf016808000003000800000300f04022"
    "000100074401c172b46240");
// The low two bits of byte 16 (0xff) are 3, the code for 4:4:4. The level byte 0x3f = 63 stands
// for 2.1.
const Bytes k642x362x444 = hex(
    "0104080000009e08000000003ff000fcfff8f800000f03200001001740010c01ffff0408000003009e0800000300003f959809"
    "210001002a4201010408000003009e0800000300003f9000a2402e39e7cb2b349265780b404000000300400000078222000100"
    "084401c172860c4624");

// When error is set, the fields after it are not looked at. A width of 0 in a case that parses
// means its SPS is not examined.
struct RecordCase {
  std::string name;
  Bytes record;
  std::string error;  // empty: parsed
  std::uint8_t profileIdc = 0;
  std::string level;
  std::size_t lengthSize = 0;
  std::size_t units = 0;
  std::uint32_t width = 0, height = 0, bitDepth = 0, chromaFormat = 0;  // by the SPS
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// RecordCase. Failures then show the case name instead of a dump of the object.
void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// Works on its own copy, so the shared records stay intact; the offset must lie inside the record.
Bytes withByte(Bytes b, std::size_t at, std::uint8_t v) {
  b[at] = v;
  return b;
}

// One array of `count` SPS units of one byte each.
Bytes manyUnits(std::size_t count) {
  // Keeps the 22 bytes in front of the array count; the count of 1 is appended next, followed by
  // type 0x21 = 33 (SPS) and a big-endian unit count. For 129 units that count is 00 81.
  Bytes b(k64x64.begin(), k64x64.begin() + 22);
  b.insert(b.end(), {1, 0x21, std::uint8_t(count >> 8), std::uint8_t(count)});
  for (std::size_t i = 0; i < count; ++i) b.insert(b.end(), {0, 1, 0x42});
  return b;
}

std::vector<RecordCase> recordCases() {
  // In byte 21 the low two bits are the length size minus one: 0x0d gives 2 bytes, and 0x0e gives
  // 3, which is refused. Errors in arrays name the start of the incomplete item. Cut to 25 bytes,
  // the record has two of the three bytes of the array header at 23. Without its last byte, it has
  // six of the seven bytes of the PPS at 102.
  return {
      {"x265_64x64_main", k64x64, "", 1, "1", 4, 3, 64, 64, 8, 1},
      // 1088 rows coded, a conformance window of 4 chroma rows.
      {"x265_1080p_main10", k1080p10, "", 2, "4", 4, 3, 1920, 1080, 10, 1},
      // 4:4:4: the window counts luma samples (648x368 coded).
      {"x265_642x362_444", k642x362x444, "", 4, "2.1", 4, 3, 642, 362, 8, 3},
      {"two_byte_lengths", withByte(k64x64, 21, 0x0d), "", 1, "1", 2, 3, 64, 64, 8, 1},
      {"no_arrays", cat({Bytes(k64x64.begin(), k64x64.begin() + 22), hex("00")}), "", 1, "1", 4, 0},
      {"at_the_unit_limit", manyUnits(kMaxRecordUnits), "", 1, "1", 4, kMaxRecordUnits},
      {"empty", {}, "HEVC decoder configuration: ends in configurationVersion at byte 0", 0, ""},
      {"version_0", withByte(k64x64, 0, 0), "HEVC decoder configuration: version 0, not 1", 0, ""},
      {"header_cut", Bytes(k64x64.begin(), k64x64.begin() + 20), "HEVC decoder configuration: ends in the header at byte 20", 0, ""},
      {"array_header_cut", Bytes(k64x64.begin(), k64x64.begin() + 25), "HEVC decoder configuration: ends in an array header at byte 23", 0, ""},
      {"unit_cut", Bytes(k64x64.begin(), k64x64.end() - 1), "HEVC decoder configuration: ends in a NAL unit at byte 102", 0, ""},
      {"three_byte_lengths", withByte(k64x64, 21, 0x0e), "HEVC decoder configuration: NAL unit lengths of 3 bytes", 0, ""},
      {"over_the_unit_limit", manyUnits(kMaxRecordUnits + 1), "HEVC decoder configuration: more than 128 NAL units", 0, ""},
  };
}

class RecordCases : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordCases, Parse) {
  const auto& c = GetParam();
  const base::SharedBytes record(c.record);
  auto config = parseDecoderConfig(record);
  if (!c.error.empty()) {
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->profileIdc, c.profileIdc);
  EXPECT_EQ(levelName(config->levelIdc), c.level);
  EXPECT_EQ(config->lengthSize, c.lengthSize);
  ASSERT_EQ(config->units.size(), c.units);
  for (const auto& u : config->units) {
    // Views into the record.
    EXPECT_EQ(u.owner(), record.owner());
  }
  // Leaves out the record without arrays and the one filled with one-byte units, which hold no SPS
  // that could be parsed.
  if (c.width == 0) return;
  EXPECT_EQ(nalType(config->units[0][0]), kNalVps);
  // An empty result means the record has no such unit, so this must be checked before parsing.
  const auto spsUnit = firstUnit(*config, kNalSps);
  ASSERT_FALSE(spsUnit.empty());
  auto sps = parseSps(spsUnit.span());
  ASSERT_TRUE(sps) << sps.error().message();
  EXPECT_EQ(sps->width, c.width);
  EXPECT_EQ(sps->height, c.height);
  EXPECT_EQ(sps->bitDepthLuma, c.bitDepth);
  EXPECT_EQ(sps->chromaFormatIdc, c.chromaFormat);
  EXPECT_EQ(sps->profileIdc, c.profileIdc);
  // The level is stored twice, in the record's header and in the SPS, and both readings must
  // agree.
  EXPECT_EQ(sps->levelIdc, config->levelIdc);
}

// The case name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Table, RecordCases, ::testing::ValuesIn(recordCases()),
                         [](const auto& info) { return info.param.name; });

// The parameter sets of x265's records, as a stream carries them in-band,
// make the same records again.
TEST(HevcDecoderConfig, BuiltFromParameterSetsAsFfmpegWritesThem) {
  for (const auto& [name, record] : {std::pair{"64x64", k64x64}, {"1080p10", k1080p10}, {"444", k642x362x444}}) {
    SCOPED_TRACE(name);
    auto config = parseDecoderConfig(base::SharedBytes(record));
    ASSERT_TRUE(config);
    std::vector<std::span<const std::uint8_t>> sets[3];
    // VPS, SPS and PPS have the consecutive types 32, 33 and 34, so the difference picks list 0, 1
    // or 2. This holds only because these records contain no other type. The spans point into the
    // record's buffer, which config keeps alive during the build.
    for (const auto& u : config->units) sets[nalType(u[0]) - kNalVps].push_back(u.span());
    auto built = buildDecoderConfig(sets[0], sets[1], sets[2]);
    ASSERT_TRUE(built) << built.error().message();
    // Byte-for-byte equality also covers the header, whose profile, level, chroma format and bit
    // depths must be recovered from the parameter sets.
    EXPECT_EQ(Bytes(built->begin(), built->end()), record);
  }
}

TEST(HevcDecoderConfig, BuildingRefusesWhatMakesNoRecord) {
  auto config = parseDecoderConfig(base::SharedBytes(k64x64));
  ASSERT_TRUE(config);
  // These spans stay valid as long as config does, since its units hold on to the buffer after the
  // temporary handles are gone.
  const auto vps = firstUnit(*config, kNalVps).span(), sps = firstUnit(*config, kNalSps).span(),
             pps = firstUnit(*config, kNalPps).span();
  // Ten bytes end inside the profile and level fields, long before the picture size.
  const Bytes cutSps(sps.begin(), sps.begin() + 10);
  // One byte more than a 16-bit length can express.
  const Bytes hugeSet(0x10000, 0x44);
  using Sets = std::vector<std::span<const std::uint8_t>>;
  struct Case {
    const char* name;
    Sets vps, sps, pps;
    std::string error;
  };
  const Case cases[] = {
      {"no VPS", {}, {sps}, {pps}, "HEVC decoder configuration: no VPS, SPS or PPS"},
      {"no PPS", {vps}, {sps}, {}, "HEVC decoder configuration: no VPS, SPS or PPS"},
      {"an SPS cut short", {vps}, {cutSps}, {pps}, "HEVC decoder configuration: HEVC SPS: ends early"},
      {"17 SPS", {vps}, Sets(17, sps), {pps}, "HEVC decoder configuration: too many parameter sets"},
      {"a set over 64 KiB", {vps}, {sps}, {hugeSet}, "HEVC decoder configuration: parameter set too large"},
  };
  // The SPS is parsed while building, so its own message appears behind the record's prefix. The
  // 17 copies are refused for their number, though each by itself is valid.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = buildDecoderConfig(c.vps, c.sps, c.pps);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), c.error);
  }
}

TEST(HevcSps, BrokenUnitsAreRefused) {
  auto config = parseDecoderConfig(base::SharedBytes(k1080p10));
  ASSERT_TRUE(config);
  // The two calls return separate handles to the same bytes, so begin and end still form one
  // range.
  const Bytes sps(firstUnit(*config, kNalSps).span().begin(), firstUnit(*config, kNalSps).span().end());
  const Bytes vps(firstUnit(*config, kNalVps).span().begin(), firstUnit(*config, kNalVps).span().end());
  // The VPS fails on its type, and the lone 0x42 has the SPS type but lacks the second header
  // byte. The cut at 17 falls right before the level byte 0x78 at index 17. In byte 2 the
  // sub-layer field is the three bits above the lowest, so 0x0f = 0000 111 1 sets it to 7.
  const std::pair<Bytes, std::string> cases[] = {
      {vps, "HEVC SPS: not an SPS"},
      {hex("42"), "HEVC SPS: not an SPS"},
      {Bytes(sps.begin(), sps.begin() + 10), "HEVC SPS: ends early"},
      {Bytes(sps.begin(), sps.begin() + 17), "HEVC SPS: ends early"},
      // 7 sub-layers and more: max_sub_layers_minus1 is 7.
      {withByte(sps, 2, 0x0f), "HEVC SPS: more than 7 sub-layers"},
  };
  for (const auto& [unit, error] : cases) {
    auto parsed = parseSps(unit);
    ASSERT_FALSE(parsed) << error;
    EXPECT_EQ(parsed.error().message(), error);
  }
}

// A level number is thirty times the level: 93 = 3 * 30 + 3 gives 3.1, and 120 gives 4 without a
// decimal. A profile without a known name falls back to its number.
TEST(HevcNames, ProfilesAndLevels) {
  EXPECT_EQ(profileName(1), "Main");
  EXPECT_EQ(profileName(2), "Main 10");
  EXPECT_EQ(profileName(4), "Range Extensions");
  EXPECT_EQ(profileName(17), "profile 17");
  EXPECT_EQ(levelName(93), "3.1");
  EXPECT_EQ(levelName(120), "4");
  EXPECT_EQ(levelName(153), "5.1");
}

}  // namespace
}  // namespace hevc
