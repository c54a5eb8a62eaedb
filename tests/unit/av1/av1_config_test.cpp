// The av1C records libaom (through ffmpeg) writes, OBU splitting and the
// sequence header, and broken input: what they say, or why they are refused.

#include <gtest/gtest.h>

#include "av1/codec_config.h"
#include "av1/obu.h"
#include "av1/sequence_header.h"
#include "cases/bytes.h"

namespace av1 {
namespace {

using rtmp::testing::Bytes;
using rtmp::testing::cat;
using rtmp::testing::hex;

// Parses codec configuration records and checks the fields read from them, then hands the OBUs
// behind the record's fixed head to the sequence header search and to the builder, which must give
// back the same record. Separate tests drive the layers below directly: splitting bytes into OBUs,
// and parsing a bare sequence header. Failures are compared as whole messages, in which each layer
// puts its own prefix before the one below, so rewording a message in one layer also changes what
// its callers are expected to report.
struct RecordCase {
  std::string name;
  Bytes record;
  std::string error;  // empty: parsed
  std::uint8_t profile = 0;
  std::string level;
  std::uint8_t bitDepth = 0;
  std::uint32_t width = 0, height = 0;  // by the sequence header; 0: none
};

void PrintTo(const RecordCase& c, std::ostream* os) { *os << c.name; }

// ffmpeg -f lavfi -i testsrc2=size=WxH -frames:v 2 -c:v libaom-av1 -cpu-used 8 -pix_fmt FORMAT out.mp4,
// the av1C box's body.
std::vector<RecordCase> recordCases() {
  // Broken configOBUs do not fail the record: 0a0f00 announces 15 payload bytes and brings one,
  // yet the record parses from its first four bytes and the zero width says that no header is to
  // be found. The builder, given those same three bytes, must report an error.
  return {
      {"libaom_64x64", hex("81000c00 0a0a00000002afff9b5f2008"), "", 0, "2.0", 8, 64, 64},
      {"libaom_1080p_10bit", hex("81084c00 0a0b00000042abbfc3732be501"), "", 0, "4.0", 10, 1920, 1080},
      {"libaom_642x362_444", hex("81210000 0a0b2000000cc5036936be4080"), "", 1, "2.1", 8, 642, 362},
      // Without configOBUs the key frames bring the sequence header.
      {"no_config_obus", hex("81000c00"), "", 0, "2.0", 8, 0, 0},
      {"twelve_bit", hex("8158e000"), "", 2, "8.0", 12, 0, 0},
      {"broken_config_obus", hex("81000c00 0a0f00"), "", 0, "2.0", 8, 0, 0},
      {"empty", {}, "AV1 codec configuration: 0 bytes, fewer than 4", 0, ""},
      {"three_bytes", hex("81000c"), "AV1 codec configuration: 3 bytes, fewer than 4", 0, ""},
      {"version_2", hex("82000c00"), "AV1 codec configuration: marker and version 0x82, not 0x81", 0, ""},
      {"no_marker", hex("01000c00"), "AV1 codec configuration: marker and version 0x01, not 0x81", 0, ""},
  };
}

class RecordCases : public ::testing::TestWithParam<RecordCase> {};

TEST_P(RecordCases, Parse) {
  const auto& c = GetParam();
  const base::SharedBytes record(c.record);
  auto config = parseCodecConfig(record);
  if (!c.error.empty()) {
    ASSERT_FALSE(config);
    EXPECT_EQ(config.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->profile, c.profile);
  EXPECT_EQ(levelName(config->levelIdx), c.level);
  EXPECT_EQ(config->bitDepth, c.bitDepth);
  // The first four bytes are the fixed head and the rest is configObus: the 16 bytes of
  // libaom_64x64 leave 12.
  EXPECT_EQ(config->configObus.size(), c.record.size() - 4);
  auto header = findSequenceHeader(config->configObus);
  // Rows without a usable header stop after this check, since there is nothing to rebuild the
  // record from.
  ASSERT_EQ(header.has_value(), c.width != 0);
  if (!header) return;
  EXPECT_EQ(header->maxWidth, c.width);
  EXPECT_EQ(header->maxHeight, c.height);
  EXPECT_EQ(header->profile, c.profile);
  EXPECT_EQ(header->levelIdx, config->levelIdx);
  // The header alone, as a stream carries it in-band, makes the same record again.
  auto built = buildCodecConfig(config->configObus);
  ASSERT_TRUE(built) << built.error().message();
  // Equality byte for byte means the four head bytes have to come out of the sequence header
  // alone, and the OBU has to be kept as it was, size field included.
  EXPECT_EQ(Bytes(built->begin(), built->end()), c.record);
}

TEST(Av1CodecConfig, BuildingRefusesWhatIsNoSequenceHeader) {
  // One row for each stage that can refuse: 1200 is a well-formed OBU of another type, 0a0f00
  // fails while splitting, and 0a0100 splits well but its one payload byte is too short for the
  // header parser.
  const std::pair<Bytes, std::string> cases[] = {
      {hex("1200"), "AV1 codec configuration: no sequence header"},
      {{}, "AV1 codec configuration: no sequence header"},
      {hex("0a0f00"), "AV1 codec configuration: AV1 OBUs: an OBU runs past the end at byte 0"},
      {hex("0a0100"), "AV1 codec configuration: AV1 sequence header: ends early"},
  };
  for (const auto& [obu, error] : cases) {
    auto built = buildCodecConfig(base::SharedBytes(obu));
    ASSERT_FALSE(built) << error;
    EXPECT_EQ(built.error().message(), error);
  }
}

INSTANTIATE_TEST_SUITE_P(Table, RecordCases, ::testing::ValuesIn(recordCases()),
                         [](const auto& info) { return info.param.name; });

struct SplitCase {
  std::string name;
  Bytes data;
  // The payload size leaves out the header, extension and size bytes: the five bytes of
  // extension_byte hold a payload of 2.
  std::vector<std::pair<std::uint8_t, std::size_t>> obus;  // type, payload size
  std::string error;
};

TEST(Av1Obus, Split) {
  // Sizes are LEB128, low seven bits first: 81 01 is 1 + 1 * 128 = 129. An OBU without a size
  // field runs to the end of the data. The byte in a message is where the failing OBU starts, not
  // where reading stopped, so a size cut off after 32 80 is reported at byte 0.
  const SplitCase cases[] = {
      {"temporal_delimiter", hex("12 00"), {{2, 0}}, ""},
      {"delimiter_header_frame", hex("12 00 0a 02 aabb 32 03 010203"), {{2, 0}, {1, 2}, {6, 3}}, ""},
      {"extension_byte", hex("36 10 02 0102"), {{6, 2}}, ""},
      {"two_byte_size", cat({hex("32 8101"), Bytes(129, 7)}), {{6, 129}}, ""},
      {"last_without_size", hex("12 00 30 010203"), {{2, 0}, {6, 3}}, ""},
      {"empty", {}, {}, ""},
      {"forbidden_bit", hex("12 00 92 00"), {}, "AV1 OBUs: forbidden bit set at byte 2"},
      {"past_the_end", hex("32 05 0102"), {}, "AV1 OBUs: an OBU runs past the end at byte 0"},
      {"size_cut", hex("32 80"), {}, "AV1 OBUs: ends in a size at byte 0"},
      {"extension_cut", hex("36"), {}, "AV1 OBUs: ends in a header at byte 0"},
      {"nine_byte_size", hex("32 808080808080808001"), {}, "AV1 OBUs: size field too long at byte 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const base::SharedBytes data(c.data);
    auto obus = splitObus(data);
    // Asking for one type must refuse broken data with the same message as splitting it does.
    auto hasFrame = hasObu(data, 6);
    ASSERT_EQ(obus.has_value(), c.error.empty());
    ASSERT_EQ(hasFrame.has_value(), c.error.empty());
    if (!obus) {
      EXPECT_EQ(obus.error().message(), c.error);
      EXPECT_EQ(hasFrame.error().message(), c.error);
      continue;
    }
    ASSERT_EQ(obus->size(), c.obus.size());
    bool frame = false;
    std::size_t end = 0;
    for (std::size_t i = 0; i < obus->size(); ++i) {
      EXPECT_EQ((*obus)[i].type, c.obus[i].first);
      EXPECT_EQ((*obus)[i].payload.size(), c.obus[i].second);
      // Comparing addresses shows that each OBU is a view into the input, starting where the one
      // before it ended.
      EXPECT_EQ((*obus)[i].whole.data(), data.data() + end) << "the OBUs follow each other";
      end += (*obus)[i].whole.size();
      frame = frame || c.obus[i].first == 6;
    }
    // Catches bytes left over after the last OBU, which the loop alone would miss.
    EXPECT_EQ(end, data.size());
    EXPECT_EQ(*hasFrame, frame);
  }
}

TEST(Av1Obus, MoreThanTheLimitAreRefused) {
  Bytes many;
  // The <= makes one OBU more than the limit, at two bytes each.
  for (std::size_t i = 0; i <= kMaxObus; ++i) many.insert(many.end(), {0x12, 0x00});
  auto obus = splitObus(base::SharedBytes(many));
  ASSERT_FALSE(obus);
  EXPECT_EQ(obus.error().message(), "AV1 OBUs: more than 1024");
  // Cutting back to two bytes per allowed OBU leaves exactly the limit, which must still pass.
  many.resize(2 * kMaxObus);
  EXPECT_TRUE(splitObus(base::SharedBytes(many)));
}

TEST(Av1SequenceHeader, EndsEarly) {
  const Bytes header = hex("00000042abbfc3732be501");
  // The whole header has to parse first, so that the failures below can only come from the cut.
  ASSERT_TRUE(parseSequenceHeader(header));
  for (std::size_t size : {0, 1, 3, 5}) {
    auto parsed = parseSequenceHeader(std::span(header).first(size));
    ASSERT_FALSE(parsed) << size;
    EXPECT_EQ(parsed.error().message(), "AV1 sequence header: ends early");
  }
}

TEST(Av1Names, ProfilesAndLevels) {
  EXPECT_EQ(profileName(0), "Main");
  EXPECT_EQ(profileName(2), "Professional");
  EXPECT_EQ(profileName(5), "profile 5");
  // Four minor levels make up a major one, counted from 2.0: index 9 is 2 + 9 / 4 = 4 and 9 % 4 =
  // 1. Index 31 has a name of its own, where the same sum would give 9.3.
  EXPECT_EQ(levelName(9), "4.1");
  EXPECT_EQ(levelName(31), "unconstrained");
}

}  // namespace
}  // namespace av1
