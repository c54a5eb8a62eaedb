#include <gtest/gtest.h>

#include "cases/bytes.h"
#include "cases/flv_cases.h"
#include "rtmp/amf0.h"
#include "rtmp/flv_tag.h"

namespace rtmp::testing {
namespace {

// Wraps a body as a received message; the fixed 1 and 6 play no part in what these tests check.
Message msg(std::uint8_t type, std::uint32_t ts, const Bytes& body) {
  return Message{type, ts, 1, base::SharedBytes(body), 6};
}

class TagCaseTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagCaseTest, Converts) {
  const auto& c = GetParam();
  std::vector<MediaPacket> out;
  appendMediaPackets(msg(c.type, 500, c.body), out);
  if (c.kind == 0) {
    EXPECT_TRUE(out.empty());
    return;
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, c.kind);
  EXPECT_EQ(out[0].keyFrame, c.kind == kOtherVideo ? false : c.key);
  const bool config = c.kind == kH264DecoderConfig || c.kind == kHevcDecoderConfig || c.kind == kAv1DecoderConfig;
  EXPECT_EQ(out[0].timeNs, config ? 0 : 500'000'000);
  EXPECT_EQ(out[0].data.size(), c.body.size() - c.headerSize);
  // A view into the message's own buffer, not a copy.
  EXPECT_EQ(out[0].data.data(), out[0].data.owner()->data() + c.headerSize);
}

INSTANTIATE_TEST_SUITE_P(Table, TagCaseTest, ::testing::ValuesIn(flvTagCases()),
                         [](const auto& info) { return info.param.name; });

TEST(FlvTag, OtherAudioIsNamed) {
  // Classic formats are told by the high four bits of the first byte, so 2f is format 2. Enhanced
  // ones use the FourCC text itself, with unprintable bytes shown as question marks. Bodies too
  // short to tell give "unknown".
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {hex("2f 00"), "MP3"},
      {hex("e2 00"), "MP3 8 kHz"},
      {hex("b6 00"), "Speex"},
      {hex("72 00"), "G.711 A-law"},
      {hex("82 00"), "G.711 mu-law"},
      {hex("0e 00"), "Linear PCM"},
      {hex("6e 00"), "Nellymoser"},
      {hex("91 61632d33 00"), "ac-3"},
      {hex("91 664c6143"), "fLaC"},
      {hex("91 01 02 03 04"), "????"},
      {hex("95 00 4f707573"), "multitrack audio"},
      {hex("91 61"), "unknown"},
      {{}, "unknown"},
  };
  for (const auto& [body, name] : cases) EXPECT_EQ(otherAudioName(body), name);
}

TEST(FlvTag, OtherVideoIsNamed) {
  // Classic codec ids sit in the low four bits, and an id without a name falls back to its number,
  // as 1f does with 15. In the ModEx row, 00 announces one byte of data, 01, and the 93 after it
  // leads to the FourCC.
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {hex("12 00"), "Sorenson H.263 (FLV codec id 2)"},
      {hex("14 00"), "On2 VP6 (FLV codec id 4)"},
      {hex("15 00"), "On2 VP6 with alpha channel (FLV codec id 5)"},
      {hex("13 00"), "Screen video (FLV codec id 3)"},
      {hex("1c 00"), "HEVC (FLV codec id 12)"},
      {hex("1f 00"), "FLV codec id 15"},
      {hex("91 68766331 000000"), "HEVC (hvc1)"},
      {hex("90 61763031"), "AV1 (av01)"},
      {hex("93 76703039"), "VP9 (vp09)"},
      {hex("97 00 01 93 76703039"), "VP9 (vp09)"},  // behind a ModEx header
      {hex("91 01 02 03 04"), "????"},
      {hex("96 00 68766331"), "multitrack video"},
      {hex("91 68"), "unknown"},
      {{}, "unknown"},
  };
  for (const auto& [body, name] : cases) EXPECT_EQ(otherVideoName(body), name);
}

// avc1 and hvc1 coded frames carry a composition time, as legacy HEVC tags
// do; av01's carry none, so their first bytes are already the OBUs.
TEST(FlvTag, EnhancedCompositionTimeByCodec) {
  const struct {
    Bytes body;
    std::int64_t compositionOffsetNs;
    Bytes data;
  } cases[] = {
      {hex("a1 61766331 000042 00000001 41"), 66'000'000, hex("00000001 41")},
      {hex("a1 68766331 ffffdf 00000002 0201"), -33'000'000, hex("00000002 0201")},
      {hex("a1 61763031 000042 12 00"), 0, hex("000042 12 00")},
      {hex("2c 01 000042 00000002 0201"), 66'000'000, hex("00000002 0201")},  // FLV codec id 12
  };
  for (const auto& c : cases) {
    std::vector<MediaPacket> out;
    appendMediaPackets(msg(kVideo, 100, c.body), out);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].compositionOffsetNs, c.compositionOffsetNs);
    EXPECT_EQ(out[0].timeNs, 100'000'000);
    EXPECT_EQ(Bytes(out[0].data.span().begin(), out[0].data.span().end()), c.data);
  }
}

TEST(FlvTag, VideoCodecIsNamedByKind) {
  const std::vector<std::pair<Bytes, std::string>> cases = {
      {hex("17 01 000000 00"), "H.264"},
      {hex("90 68766331 01"), "HEVC (hvc1)"},
      {hex("92 68766331"), "HEVC (hvc1)"},
      {hex("1c 00 000000 01"), "HEVC (FLV codec id 12)"},
      {hex("2c 01 000000 00000001 02"), "HEVC (FLV codec id 12)"},
      {hex("91 61763031 12 00"), "AV1 (av01)"},
      {hex("93 76703039 00"), "VP9 (vp09)"},
  };
  for (const auto& [body, name] : cases) {
    std::vector<MediaPacket> out;
    appendMediaPackets(msg(kVideo, 0, body), out);
    ASSERT_EQ(out.size(), 1u) << name;
    EXPECT_EQ(videoCodecName(out[0]), name);
  }
}

TEST(FlvTag, CompositionTimeIsSigned) {
  std::vector<MediaPacket> out;
  appendMediaPackets(msg(kVideo, 100, hex("27 01 ffffdf 00")), out);
  ASSERT_EQ(out.size(), 1u);
  // The 24-bit field is two's complement: 0xffffdf - 0x1000000 = -33 ms. Read as unsigned it would
  // be an offset of over four hours.
  EXPECT_EQ(out[0].compositionOffsetNs, -33'000'000);
}

TEST(FlvTag, SetDataFrameMetadataIsReencodedWithoutTheWrapper) {
  using V = AmfValue;
  std::vector<V> values = {V::str("@setDataFrame"), V::str("onMetaData"), V::object({{"width", V::num(640)}})};
  std::vector<MediaPacket> out;
  appendMediaPackets(msg(kDataAmf0, 0, encodeAmf0(values)), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, kMetadata);
  // The expected bytes are the same values without the first one, encoded again.
  std::vector<V> rest(values.begin() + 1, values.end());
  EXPECT_EQ(Bytes(out[0].data.data(), out[0].data.data() + out[0].data.size()), encodeAmf0(rest));
}

TEST(FlvTag, ScriptDataThatIsNotMetadataIsSkipped) {
  using V = AmfValue;
  std::vector<MediaPacket> out;
  // Well-formed AMF under another name. Both messages append to the same vector, so it must still
  // be empty at the end.
  appendMediaPackets(msg(kDataAmf0, 0, encodeAmf0(std::vector{V::str("onCuePoint"), V::null()})), out);
  // The string claims 65535 bytes and none follow; the failed decode adds no packet.
  appendMediaPackets(msg(kDataAmf0, 0, hex("02 ffff")), out);  // broken AMF
  EXPECT_TRUE(out.empty());
}

TEST(FlvTag, Amf3MetadataWithLeadingZero) {
  using V = AmfValue;
  std::vector<MediaPacket> out;
  // The body has one 00 byte in front of ordinary AMF0 data, and the decoder must step over it.
  Bytes body = cat({hex("00"), encodeAmf0(std::vector{V::str("onMetaData"), V::object({{"a", V::num(1)}})})});
  appendMediaPackets(msg(kDataAmf3, 7, body), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].timeNs, 7'000'000);
}

// Writes one FLV tag: an 11-byte header, the body and 4 closing bytes, so an empty body takes 15.
// The closing size is left at zero, which the splitter has to accept.
Bytes flvTag(std::uint8_t type, std::uint32_t ts, const Bytes& body) {
  Bytes h = hex("00 000000 000000 00 000000");
  h[0] = type;
  h[1] = static_cast<std::uint8_t>(body.size() >> 16);
  h[2] = static_cast<std::uint8_t>(body.size() >> 8);
  h[3] = static_cast<std::uint8_t>(body.size());
  // The low 24 bits of the timestamp come first and the top 8 bits follow in h[7], so 5000
  // (0x1388) is 00 13 88 00.
  h[4] = static_cast<std::uint8_t>(ts >> 16);
  h[5] = static_cast<std::uint8_t>(ts >> 8);
  h[6] = static_cast<std::uint8_t>(ts);
  h[7] = static_cast<std::uint8_t>(ts >> 24);
  return cat({h, body, hex("00000000")});
}

TEST(FlvTag, AggregateIsSplitWithTimesRelativeToItsFirstTag) {
  Bytes body = cat({flvTag(9, 5000, hex("17 01 000000 aa")), flvTag(8, 5021, hex("af 01 bb")),
                    flvTag(9, 5033, hex("27 01 000000 cc")), hex("0900000100")});  // trailing piece < 15 bytes
  std::vector<MediaPacket> out;
  appendMediaPackets(msg(kAggregate, 1000, body), out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[0].kind, kH264AccessUnit);
  EXPECT_EQ(out[0].timeNs, 1000'000'000);
  EXPECT_EQ(out[1].kind, kAacFrame);
  // The first tag's 5000 maps to the message's 1000, so the second tag becomes 1000 + (5021 -
  // 5000) = 1021 ms and the third 1033.
  EXPECT_EQ(out[1].timeNs, 1021'000'000);
  EXPECT_EQ(out[2].timeNs, 1033'000'000);
  EXPECT_EQ(out[2].data[0], 0xcc);
  // This aggregate is just 65 bytes long, so even one-byte payloads remain views of the shared
  // buffer.
  EXPECT_EQ(out[2].data.owner(), out[0].data.owner());
}

// The attack: one small video tag beside a large tag of an ignored type.
// The video packet must not keep the large aggregate alive.
TEST(FlvTag, ASmallPacketOfALargeAggregateIsCopiedOut) {
  // The ignored tag carries 1 MiB, while the video tag has 5 header bytes and 5 of payload.
  Bytes body = cat({flvTag(9, 0, hex("17 01 000000 00000001 65")), flvTag(0x1F, 0, Bytes(1 << 20, 0x55))});
  std::vector<MediaPacket> out;
  appendMediaPackets(msg(kAggregate, 0, body), out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].data.span().size(), 5u);
  EXPECT_EQ(Bytes(out[0].data.span().begin(), out[0].data.span().end()), hex("00000001 65"));
  ASSERT_NE(out[0].data.owner(), nullptr);
  EXPECT_EQ(out[0].data.owner()->size(), 5u);  // its own buffer, not the aggregate's
}

TEST(FlvTag, ALargePartOfAnAggregateStaysAView) {
  // The length prefix 0001fff0 counts 131056 bytes, so this payload makes up nearly the whole
  // aggregate, and a view wastes little memory.
  Bytes body = cat({flvTag(9, 0, cat({hex("17 01 000000 0001fff0"), Bytes(0x1fff0, 0x65)})),
                    flvTag(8, 0, hex("af 01 bb"))});
  std::vector<MediaPacket> out;
  appendMediaPackets(msg(kAggregate, 0, body), out);
  ASSERT_EQ(out.size(), 2u);
  // Comparing the owner's size with the body shows that the packet still refers to the aggregate,
  // headers included.
  EXPECT_EQ(out[0].data.owner()->size(), body.size());  // no copy of most of the message
  EXPECT_EQ(out[1].data.owner()->size(), 1u);            // the small audio frame is copied out
}

TEST(FlvTag, AggregateWithATagLongerThanItStops) {
  // The second header claims 0xff = 255 bytes and 10 follow.
  Bytes body = cat({flvTag(9, 0, hex("17 01 000000 aa")), hex("09 0000ff 000000 00 000000"), Bytes(10, 0)});
  std::vector<MediaPacket> out;
  appendMediaPackets(msg(kAggregate, 0, body), out);
  // The tag before the bad one is kept.
  EXPECT_EQ(out.size(), 1u);
}

}  // namespace
}  // namespace rtmp::testing
