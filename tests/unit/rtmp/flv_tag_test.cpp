/*
 * Feeds single RTMP messages to appendMediaPackets and checks which media packets come out, with
 * their kind, time, key flag and bytes. A table covers the video and audio header forms, the
 * naming tests cover formats that are not forwarded, and later tests cover composition times,
 * metadata and aggregates. Several tests look at the owner of the data, since a packet may either
 * view the message's buffer or hold a small copy.
 */
#include <gtest/gtest.h>

#include "cases/bytes.h"
#include "rtmp/amf0.h"
#include "rtmp/flv_tag.h"

namespace rtmp::testing {
namespace {

// Wraps a body as a received message; the fixed 1 and 6 play no part in what these tests check.
Message msg(std::uint8_t type, std::uint32_t ts, const Bytes& body) {
  return Message{type, ts, 1, base::SharedBytes(body), 6};
}

// A row with kind 0 expects no packet at all, so its key and headerSize are not looked at.
struct TagCase {
  std::string name;
  std::uint8_t type;
  Bytes body;
  int kind;  // 0: skipped
  bool key;
  // Bytes in front of the payload. It is 0 for formats that are not forwarded, whose packet keeps
  // the whole body.
  std::size_t headerSize;
};

void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

class TagCaseTest : public ::testing::TestWithParam<TagCase> {};

TEST_P(TagCaseTest, Converts) {
  const auto& c = GetParam();
  std::vector<MediaPacket> out;
  appendMediaPackets(msg(c.type, 500, c.body), out);
  // Returns early, because out[0] does not exist for a skipped message.
  if (c.kind == 0) {
    EXPECT_TRUE(out.empty());
    return;
  }
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].kind, c.kind);
  // Other video is never marked as a key frame, even if its header says so: the ex_hevc_frame row
  // has key true and still expects false.
  EXPECT_EQ(out[0].keyFrame, c.kind == kOtherVideo ? false : c.key);
  // A video configuration is placed at time 0 whatever the message says; other packets keep its
  // 500 ms, here in nanoseconds.
  EXPECT_EQ(out[0].timeNs, c.kind == kH264DecoderConfig ? 0 : 500'000'000);
  EXPECT_EQ(out[0].data.size(), c.body.size() - c.headerSize);
  // A view into the message's own buffer, not a copy.
  EXPECT_EQ(out[0].data.data(), out[0].data.owner()->data() + c.headerSize);
}

// Header sizes follow the packet type. Classic H.264 has 5 bytes: one for frame type and codec,
// one for packet type, three for composition time. In ex_avc_frame the sum is 1 + 4 for the FourCC
// + 3 for composition time = 8, while ex_avc_frame_x has no composition time and stops at 5.
// ex_modex_opus_frame adds 1 size byte, 3 data bytes and 1 type byte: 1 + 1 + 3 + 1 + 4 = 10.
INSTANTIATE_TEST_SUITE_P(
    Table, TagCaseTest,
    ::testing::Values(TagCase{"avc_key_frame", kVideo, hex("17 01 000000 0000000165"), kH264AccessUnit, true, 5},
                      TagCase{"avc_inter_frame", kVideo, hex("27 01 000000 0000000141"), kH264AccessUnit, false, 5},
                      TagCase{"avc_decoder_config", kVideo, hex("17 00 000000 0164"), kH264DecoderConfig, false, 5},
                      TagCase{"avc_end_of_sequence", kVideo, hex("17 02 000000"), 0, false, 0},
                      TagCase{"avc_too_short", kVideo, hex("17 01 00"), 0, false, 0},
                      TagCase{"sorenson_h263", kVideo, hex("12 00 00 00 00 00"), kOtherVideo, false, 0},
                      TagCase{"vp6", kVideo, hex("24 00 00"), kOtherVideo, false, 0},
                      // Enhanced RTMP video: H.264 as avc1 is forwarded, other FourCCs are named.
                      TagCase{"ex_avc_config", kVideo, hex("90 61766331 0164"), kH264DecoderConfig, false, 5},
                      TagCase{"ex_avc_frame", kVideo, hex("91 61766331 000000 0000000165"), kH264AccessUnit,
                              true, 8},
                      TagCase{"ex_avc_frame_x", kVideo, hex("a3 61766331 0000000141"), kH264AccessUnit, false, 5},
                      TagCase{"ex_avc_frame_too_short", kVideo, hex("91 61766331 00"), 0, false, 0},
                      TagCase{"ex_avc_sequence_end", kVideo, hex("92 61766331"), 0, false, 0},
                      TagCase{"ex_hevc_config", kVideo, hex("90 68766331 01"), kOtherVideo, false, 0},
                      TagCase{"ex_hevc_frame", kVideo, hex("91 68766331 000000 00000001 26"), kOtherVideo, true, 0},
                      TagCase{"ex_av1_frame", kVideo, hex("a3 61763031 12"), kOtherVideo, false, 0},
                      TagCase{"ex_vp9_frame", kVideo, hex("93 76703039 00"), kOtherVideo, false, 0},
                      TagCase{"ex_video_command", kVideo, hex("d1 68766331 00"), 0, false, 0},
                      TagCase{"ex_video_too_short", kVideo, hex("91 6876"), 0, false, 0},
                      TagCase{"empty_video", kVideo, {}, 0, false, 0},
                      TagCase{"aac_frame", kAudio, hex("af 01 2110"), kAacFrame, false, 2},
                      TagCase{"aac_config", kAudio, hex("af 00 1190"), kAacDecoderConfig, false, 2},
                      TagCase{"aac_too_short", kAudio, hex("af"), 0, false, 0},
                      TagCase{"opus", kAudio, hex("d0 fc"), kOpusFrame, false, 1},
                      // Enhanced RTMP: format 9, packet type in the low nibble, then the FourCC.
                      TagCase{"ex_opus_frame", kAudio, hex("91 4f707573 fc"), kOpusFrame, false, 5},
                      TagCase{"ex_opus_id_header", kAudio, hex("90 4f707573 4f70757348656164 01 02"), 0, false, 0},
                      TagCase{"ex_opus_sequence_end", kAudio, hex("92 4f707573"), 0, false, 0},
                      TagCase{"ex_aac_config", kAudio, hex("90 6d703461 1190"), kAacDecoderConfig, false, 5},
                      TagCase{"ex_aac_frame", kAudio, hex("91 6d703461 2110"), kAacFrame, false, 5},
                      // ModEx (type 7): size-1, 3 bytes of nanosecond offset, then type 1.
                      TagCase{"ex_modex_opus_frame", kAudio, hex("97 02 000010 01 4f707573 fc"), kOpusFrame, false, 10},
                      TagCase{"ex_modex_too_short", kAudio, hex("97 02 0000"), 0, false, 0},
                      TagCase{"ex_too_short", kAudio, hex("91 4f70"), 0, false, 0},
                      // Not forwarded: the whole body, so the format can be named.
                      TagCase{"ex_ac3", kAudio, hex("91 61632d33 00"), kOtherAudio, false, 0},
                      TagCase{"ex_multitrack", kAudio, hex("95 00 4f707573 00"), kOtherAudio, false, 0},
                      TagCase{"mp3", kAudio, hex("2f 00"), kOtherAudio, false, 0},
                      TagCase{"speex", kAudio, hex("b6 00"), kOtherAudio, false, 0},
                      TagCase{"g711_alaw", kAudio, hex("72 00"), kOtherAudio, false, 0}),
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

TEST(FlvTag, EnhancedH264KeepsItsCompositionTime) {
  std::vector<MediaPacket> out;
  appendMediaPackets(msg(kVideo, 100, hex("a1 61766331 000042 00000001 41")), out);
  ASSERT_EQ(out.size(), 1u);
  // 000042 is 66 milliseconds. The offset is reported apart and not added to timeNs, which stays
  // at the message's 100 ms.
  EXPECT_EQ(out[0].compositionOffsetNs, 66'000'000);
  EXPECT_EQ(out[0].timeNs, 100'000'000);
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
