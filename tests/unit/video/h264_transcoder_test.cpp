// Real decode and encode: what comes out must be H.264 without B-frames
// and 8-bit 4:2:0 whatever went in (H.264 of any profile, HEVC, AV1), keep
// the picture, size, times and key frames.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libavutil/frame.h>
}
#include <x264.h>

#include "av/av_ptr.h"
#include "av1/obu.h"
#include "h264/bit_reader.h"
#include "h264/sps.h"
#include "rtmp/memory_transport.h"
#include "rtmp/server_conn.h"
#include "video/transcoder.h"
#include "synthetic_feed.h"

namespace video {
namespace {

using namespace synthetic;

// What the publisher session hands over: the RTMP capture's video packets.
Feed feedFromCapture(const std::string& name) {
  std::ifstream in(std::string(FEEDGATE_TESTDATA) + "/rtmp/" + name, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  rtmp::ServerConn conn(std::make_unique<rtmp::MemoryTransport>(bytes));
  Feed feed;
  // A capture that cannot be opened gives an empty feed, which the caller's check on the number of
  // units turns into a test failure.
  if (!conn.prepare(base::Clock::now() + std::chrono::seconds(15))) return feed;
  while (auto p = conn.readPacket()) {
    if (p->kind == rtmp::kH264DecoderConfig) feed.decoderConfig.assign(p->data.data(), p->data.data() + p->data.size());
    if (p->kind != rtmp::kH264AccessUnit) continue;
    // The packet time is the decoding time; adding the composition offset gives the presentation
    // time, and the two differ where B-frames reorder.
    feed.units.push_back({p->data, p->timeNs, p->timeNs + p->compositionOffsetNs, p->keyFrame});
  }
  return feed;
}

std::vector<EncodedAccessUnit> transcodeAll(const Feed& feed, std::set<std::size_t> keyRequestsAt = {},
                                            SourceCodec codec = SourceCodec::H264) {
  auto t = newTranscoder(codec);
  EXPECT_TRUE(t);
  std::vector<EncodedAccessUnit> out;
  if (!t) return out;
  EXPECT_TRUE((*t)->configure(feed.decoderConfig));
  for (std::size_t i = 0; i < feed.units.size(); ++i) {
    const auto st = (*t)->transcode(feed.units[i], keyRequestsAt.count(i) > 0, out);
    EXPECT_TRUE(st) << st.error().message();
  }
  return out;
}

bool hasType(const EncodedAccessUnit& au, int type) {
  // The low five bits of the first byte are the H.264 NAL type: 7 is SPS, 8 is PPS and 5 is an IDR
  // slice.
  for (const auto& u : au.units)
    if (!u.empty() && (u[0] & 0x1F) == type) return true;
  return false;
}

TEST(H264Transcoder, FfmpegBFrameFeedComesOutWithoutBFrames) {
  const Feed feed = feedFromCapture("ffmpeg-bframes.bin");
  ASSERT_EQ(feed.units.size(), 120u);
  int sourceKeys = 0;
  std::set<std::int64_t> sourcePts, sourceKeyPts;
  for (const auto& u : feed.units) {
    sourcePts.insert(u.ptsNs);
    if (u.keyFrame) sourceKeyPts.insert(u.ptsNs), ++sourceKeys;
  }
  ASSERT_EQ(sourceKeys, 4);

  const auto out = transcodeAll(feed);
  // The decoder holds back as many pictures as the feed reorders (2 here).
  ASSERT_GE(out.size(), 116u);
  ASSERT_LE(out.size(), 120u);
  ASSERT_TRUE(out.front().keyFrame);
  EXPECT_TRUE(hasType(out.front(), 7) && hasType(out.front(), 8)) << "SPS and PPS in the first key frame";
  std::int64_t last = -1;
  std::set<std::int64_t> outKeyPts;
  for (const auto& au : out) {
    // Strictly rising times also rule out two output units for one picture.
    EXPECT_GT(au.ptsNs, last) << "presentation order is decoding order";
    last = au.ptsNs;
    EXPECT_TRUE(sourcePts.count(au.ptsNs)) << "each picture keeps its source's time";
    if (au.keyFrame) {
      outKeyPts.insert(au.ptsNs);
      EXPECT_TRUE(hasType(au, 7) && hasType(au, 8) && hasType(au, 5));
    }
  }
  // Comparing whole sets catches both a source key frame that was lost and an extra one that was
  // added.
  EXPECT_EQ(outKeyPts, sourceKeyPts) << "key frames where the source has them (1 s apart here)";

  // The captured pictures are not the synthetic gradient, so the pattern check is off.
  const Decoded d = decodeOutput(out, false);
  EXPECT_EQ(d.frames, static_cast<int>(out.size()));
  EXPECT_EQ(d.bFrames, 0);
  EXPECT_EQ(d.hasBFrames, 0);
  EXPECT_EQ(d.formats, std::set<int>{AV_PIX_FMT_YUV420P});
  EXPECT_EQ(d.profiles, std::set<int>{FF_PROFILE_H264_HIGH});
  EXPECT_EQ(d.width, 640);
  EXPECT_EQ(d.height, 360);
}

TEST(H264Transcoder, KeyFrameOnRequestAndEveryTwoSecondsWithoutSourceKeyFrames) {
  const SourceFormat format{"high", 8, X264_CSP_I420, "high"};
  Feed feed = synthesize(format, 160, 96, 150);
  ASSERT_EQ(feed.units.size(), 150u);
  // Only the first unit marked as a key frame: the source's others are not
  // followed, so what remains is the request and the 2 s interval.
  for (std::size_t i = 1; i < feed.units.size(); ++i) feed.units[i].keyFrame = false;
  const auto out = transcodeAll(feed, {40});
  std::vector<std::size_t> keys;
  for (std::size_t i = 0; i < out.size(); ++i)
    if (out[i].keyFrame) keys.push_back(i);
  ASSERT_GE(keys.size(), 3u);
  EXPECT_EQ(keys[0], 0u);
  // Unit 40 goes in; the picture it completes comes out a few units earlier
  // in output order (the decoder reorders), and the next one encoded is the key frame.
  EXPECT_GE(keys[1], 36u);
  EXPECT_LE(keys[1], 41u);
  EXPECT_EQ(keys[2] - keys[1], 60u) << "two seconds at 30 fps after the last key frame";
}

class SourceFormats : public ::testing::TestWithParam<SourceFormat> {};

// 320x180 out; an odd width or height (4:2:0 cannot have one) loses its last
// column or row.
TEST_P(SourceFormats, ComeOutAs8Bit420HighWithThePicture) {
  const Feed feed = synthesize(GetParam(), GetParam().width, GetParam().height, 60);
  ASSERT_EQ(feed.units.size(), 60u);
  bool reorders = false;
  for (const auto& u : feed.units) reorders = reorders || u.ptsNs != u.dtsNs;
  ASSERT_TRUE(reorders) << "the source has B-frames";

  const auto out = transcodeAll(feed);
  ASSERT_GE(out.size(), 55u);
  const Decoded d = decodeOutput(out, true);
  EXPECT_EQ(d.bFrames, 0);
  EXPECT_EQ(d.formats, std::set<int>{AV_PIX_FMT_YUV420P});
  EXPECT_EQ(d.profiles, std::set<int>{FF_PROFILE_H264_HIGH});
  EXPECT_EQ(d.width, 320);
  EXPECT_EQ(d.height, 180);
  EXPECT_LT(d.meanLumaError, 6.0) << "the pictures are the source's, at the source's times";
}

INSTANTIATE_TEST_SUITE_P(Table, SourceFormats,
                         ::testing::Values(SourceFormat{"high", 8, X264_CSP_I420, "high"},
                                           SourceFormat{"high10", 10, X264_CSP_I420, "high10"},
                                           SourceFormat{"high422", 8, X264_CSP_I422, "high422"},
                                           SourceFormat{"high444", 8, X264_CSP_I444, "high444"},
                                           SourceFormat{"high422_odd_height", 8, X264_CSP_I422, "high422", 320, 181},
                                           SourceFormat{"high444_odd_size", 8, X264_CSP_I444, "high444", 321, 181}),
                         [](const auto& info) { return info.param.name; });

// Whatever the SPS says, the decoder allocates no picture over its limit;
// one that fits the limit as the session checks it is never refused.
TEST(H264Transcoder, TheDecoderRefusesPicturesOverItsLimit) {
  // 208 is not a multiple of 64 nor 120 of 32: the padding counts.
  const PictureSize size{208, 120};
  const Feed feed = synthesize({"high", 8, X264_CSP_I420, "high"}, size.width, size.height, 10);
  ASSERT_EQ(feed.units.size(), 10u);
  struct Case {
    std::int64_t maxPixels;
    bool decoded;
  };
  for (const Case c : {Case{paddedPixels(size), true}, Case{std::int64_t{size.width} * size.height - 1, false}}) {
    TranscoderSettings settings;
    settings.maxPixels = c.maxPixels;
    auto t = newH264Transcoder(settings);
    ASSERT_TRUE(t);
    ASSERT_TRUE((*t)->configure(feed.decoderConfig));
    std::vector<EncodedAccessUnit> out;
    for (const auto& u : feed.units) ASSERT_TRUE((*t)->transcode(u, false, out)) << "refused, not an error";
    EXPECT_EQ(!out.empty(), c.decoded) << "limit " << c.maxPixels << ": " << out.size() << " pictures";
  }
}

TEST(H264Transcoder, UserDataSeiTravelsWithItsPicture) {
  Feed feed = synthesize({"high", 8, X264_CSP_I420, "high"}, 160, 96, 30);
  ASSERT_FALSE(feed.units.empty());
  // A user-data SEI naming each unit's presentation time in its last byte.
  std::map<std::int64_t, std::uint8_t> marks;
  for (auto& u : feed.units) {
    // Marks start at 1, so a unit whose time is not in the map, for which the lookup below yields
    // 0, cannot match.
    const std::uint8_t mark = static_cast<std::uint8_t>(marks.size() + 1);
    marks[u.ptsNs] = mark;
    // The NAL is 21 bytes: header, type, size, 16 of uuid, the mark and the trailing byte. The
    // payload size 17 counts only the uuid and the mark.
    Bytes sei = {0, 0, 0, 21, 0x06, 0x05, 17};
    sei.insert(sei.end(), 16, 0xAB);  // uuid
    sei.push_back(mark);
    sei.push_back(0x80);  // rbsp trailing bits
    // The SEI goes in front because it has to precede the slices of the picture it belongs to.
    sei.insert(sei.end(), u.data.data(), u.data.data() + u.data.size());
    u.data = base::SharedBytes(std::move(sei));
  }
  const auto out = transcodeAll(feed);
  ASSERT_GE(out.size(), 25u);
  for (const auto& au : out) {
    int found = 0;
    for (const auto& u : au.units) {
      // The length and first uuid byte tell the test's SEI from others in the unit. The mark is at
      // 19, after three leading bytes and the 16 of the uuid.
      if (u.size() == 21 && u[0] == 0x06 && u[1] == 0x05 && u[2] == 17 && u[3] == 0xAB) {
        EXPECT_EQ(u[19], marks[au.ptsNs]);
        ++found;
      }
    }
    // Exactly one, so an SEI that was dropped, repeated or attached to a neighbouring picture
    // shows up.
    EXPECT_EQ(found, 1);
  }
}

// ---- Following a target ----------------------------------------------------

std::optional<h264::Sps> spsOf(const EncodedAccessUnit& au) {
  for (const auto& u : au.units) {
    if (u.empty() || (u[0] & 0x1F) != 7) continue;
    if (auto sps = h264::parseSps(u.span())) return *sps;
  }
  return std::nullopt;
}

struct SizeCase {
  std::string name;
  EncodeTarget target;
  int width;  // what the 320x180 source comes out as
  int height;
};
void PrintTo(const SizeCase& c, std::ostream* os) { *os << c.name; }

class TargetSizes : public ::testing::TestWithParam<SizeCase> {};

// From the next picture encoded: a new size starts a new stream at a key
// frame whose SPS has the size, and the pictures from it on decode at that
// size; back to zero the source's size comes back the same way.
TEST_P(TargetSizes, ANewSizeStartsAtAKeyFrameWithItsOwnSps) {
  const SizeCase& c = GetParam();
  const Feed feed = synthesize({"high", 8, X264_CSP_I420, "high"}, 320, 180, 80);
  ASSERT_EQ(feed.units.size(), 80u);
  auto t = newH264Transcoder();
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->configure(feed.decoderConfig));
  // Between the source's key frames (30 and 60 in decoding order).
  const std::map<std::size_t, EncodeTarget> targetsAt = {{40, c.target}, {50, EncodeTarget{}}};
  std::vector<std::size_t> switches;  // the first picture encoded after each
  std::vector<EncodedAccessUnit> out;
  for (std::size_t i = 0; i < feed.units.size(); ++i) {
    if (auto it = targetsAt.find(i); it != targetsAt.end()) {
      (*t)->setTarget(it->second);
      switches.push_back(out.size());
    }
    ASSERT_TRUE((*t)->transcode(feed.units[i], false, out));
  }
  ASSERT_GE(out.size(), 76u);

  const bool resized = c.width != 320 || c.height != 180;
  const std::pair<int, int> sizes[] = {{c.width, c.height}, {320, 180}};
  for (std::size_t k = 0; k < switches.size(); ++k) {
    const EncodedAccessUnit& au = out[switches[k]];
    EXPECT_EQ(au.keyFrame, resized) << "switch " << k;
    if (!resized) continue;
    auto sps = spsOf(au);
    ASSERT_TRUE(sps) << "switch " << k;
    EXPECT_EQ(std::pair(int(sps->width), int(sps->height)), sizes[k]) << "switch " << k;
  }
  const Decoded d = decodeOutput(out, false);
  std::vector<std::pair<int, int>> expected;
  for (std::size_t k = 0; k < out.size(); ++k)
    expected.push_back(k >= switches[0] && k < switches[1] ? sizes[0] : sizes[1]);
  EXPECT_EQ(d.sizes, expected);
  std::int64_t last = -1;
  for (const auto& au : out) {
    EXPECT_GT(au.ptsNs, last) << "every picture once, in order, across the switches";
    last = au.ptsNs;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, TargetSizes,
    ::testing::Values(SizeCase{"half", {0, 160, 90}, 160, 90},
                      // A box of another shape: the source's aspect inside it.
                      SizeCase{"square_box", {0, 200, 200}, 200, 112},
                      SizeCase{"width_only", {0, 240, 0}, 240, 134},
                      SizeCase{"odd_rounds_to_even", {0, 161, 91}, 160, 90},
                      // Never larger than the source: no new stream.
                      SizeCase{"larger_than_source", {0, 1280, 720}, 320, 180},
                      SizeCase{"rate_only", {300'000, 0, 0}, 320, 180}),
    [](const auto& info) { return info.param.name; });

// A lower rate from mid-stream: the same stream (no key frame at the
// change) with clearly fewer bytes for the same pictures.
TEST(H264Transcoder, ALowerTargetRateSpendsFewerBytesInTheSameStream) {
  const Feed feed = synthesize({"high", 8, X264_CSP_I420, "high"}, 320, 180, 120, true);
  ASSERT_EQ(feed.units.size(), 120u);
  std::size_t sourceBytes = 0;
  for (const auto& u : feed.units) sourceBytes += u.data.size();
  const auto sourceBps = static_cast<std::int64_t>(sourceBytes * 8 * 30 / feed.units.size());

  constexpr std::size_t kChangeAt = 60;
  struct Run {
    std::size_t bytesAfter = 0;
    std::set<std::int64_t> keyPts;
    std::size_t units = 0;
  };
  auto run = [&](EncodeTarget target) {
    TranscoderSettings settings;
    settings.bitrateWindowNs = 500'000'000;  // the source's rate is in use well before the change
    Run r;
    auto t = newH264Transcoder(settings);
    EXPECT_TRUE(t);
    if (!t) return r;
    EXPECT_TRUE((*t)->configure(feed.decoderConfig));
    std::vector<EncodedAccessUnit> out;
    for (std::size_t i = 0; i < feed.units.size(); ++i) {
      if (i == kChangeAt) (*t)->setTarget(target);
      const std::size_t before = out.size();
      EXPECT_TRUE((*t)->transcode(feed.units[i], false, out));
      for (std::size_t k = before; k < out.size(); ++k)
        for (const auto& u : out[k].units) r.bytesAfter += i >= kChangeAt ? u.size() : 0;
    }
    for (const auto& au : out)
      if (au.keyFrame) r.keyPts.insert(au.ptsNs);
    r.units = out.size();
    return r;
  };
  const Run own = run({});
  ASSERT_GT(sourceBps / 8, 100'000) << "a rate the encoder takes as it is";
  const Run eighth = run({sourceBps / 8, 0, 0});
  // Wide of the mark: the one-second VBV still holds the old rate's bits.
  EXPECT_LT(eighth.bytesAfter * 2, own.bytesAfter) << "own " << own.bytesAfter << ", an eighth " << eighth.bytesAfter;
  EXPECT_EQ(eighth.keyPts, own.keyPts) << "no key frame for a new rate";
  EXPECT_EQ(eighth.units, own.units);
}

// ---- HEVC and AV1 ------------------------------------------------------------

struct CodedFormat {
  std::string name;
  SourceCodec codec;
  const char* encoder;  // libavcodec's
  AVPixelFormat pixelFormat;
  // The encoder's parameter sets or sequence headers taken out of the
  // frames: only the record has them, as some encoders send it.
  bool headersOnlyInRecord;
  // Pictures the decoder may hold back: what x265 reorders; AV1 from
  // libaom reorders nothing, so nothing (libdav1d's frame threads would hold one).
  std::size_t held;
};
void PrintTo(const CodedFormat& f, std::ostream* os) { *os << f.name; }

// Annex B as libx265 writes it into NAL units.
std::vector<Bytes> annexBUnits(const std::uint8_t* data, int size) {
  std::vector<Bytes> units;
  int start = -1;
  for (int i = 0; i + 3 <= size; ++i) {
    if (data[i] == 0 && data[i + 1] == 0 && data[i + 2] == 1) {
      if (start >= 0) {
        int end = i;
        while (end > start && data[end - 1] == 0) --end;
        units.emplace_back(data + start, data + end);
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start >= 0) units.emplace_back(data + start, data + size);
  return units;
}

// The hvcC an encoder's publisher would send: the general profile, tier and
// level from the SPS, 4-byte lengths, one array per parameter set.
Bytes hvcc(const std::vector<Bytes>& parameterSets) {
  Bytes record(23, 0);
  record[0] = 1;
  for (const auto& u : parameterSets) {
    if (((u[0] >> 1) & 0x3F) != 33) continue;
    const auto rbsp = h264::unescapeRbsp(std::span(u).subspan(2));
    record[1] = rbsp[1];
    std::copy(rbsp.begin() + 2, rbsp.begin() + 12, record.begin() + 2);
    record[12] = rbsp[12];
  }
  record[21] = 0x0F;  // one temporal layer, nested, lengthSizeMinusOne 3
  record[22] = static_cast<std::uint8_t>(parameterSets.size());
  for (const auto& u : parameterSets) {
    record.insert(record.end(), {std::uint8_t(0x80 | ((u[0] >> 1) & 0x3F)), 0, 1, std::uint8_t(u.size() >> 8),
                                 std::uint8_t(u.size())});
    record.insert(record.end(), u.begin(), u.end());
  }
  return record;
}

// A publisher's HEVC (x265, 3 B-frames) or AV1 (libaom) feed of ffmpeg's
// kind: the record and the coded frames as enhanced RTMP carries them.
Feed encodeCoded(const CodedFormat& format, int width, int height, int frames) {
  Feed feed;
  const AVCodec* codec = avcodec_find_encoder_by_name(format.encoder);
  if (codec == nullptr) return feed;
  av::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->width = width;
  ctx->height = height;
  ctx->pix_fmt = format.pixelFormat;
  ctx->time_base = AVRational{1, 30};
  ctx->framerate = AVRational{30, 1};
  ctx->gop_size = 30;
  ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  ctx->thread_count = 1;
  AVDictionary* options = nullptr;
  av_dict_set(&options, "x265-params", "log-level=none:keyint=30:min-keyint=30:scenecut=0:bframes=3:b-adapt=0", 0);
  av_dict_set(&options, "cpu-used", "8", 0);
  av_dict_set(&options, "lag-in-frames", "0", 0);
  const int opened = avcodec_open2(ctx.get(), codec, &options);
  av_dict_free(&options);
  if (opened < 0) return feed;
  const bool hevc = format.codec == SourceCodec::Hevc;
  if (hevc) {
    feed.decoderConfig = hvcc(annexBUnits(ctx->extradata, ctx->extradata_size));
  } else {
    // configOBUs: the first sequence header, as muxers take it from the first key frame.
    feed.decoderConfig = {0x81, 0x00, std::uint8_t(format.pixelFormat == AV_PIX_FMT_YUV420P ? 0x0c : 0x4c), 0x00};
  }

  av::FramePtr frame(av_frame_alloc());
  frame->format = format.pixelFormat;
  frame->width = width;
  frame->height = height;
  av_frame_get_buffer(frame.get(), 0);
  av::PacketPtr packet(av_packet_alloc());
  const bool deep = format.pixelFormat != AV_PIX_FMT_YUV420P;
  auto put = [&](int plane, int x, int y, int v) {
    if (deep)
      reinterpret_cast<std::uint16_t*>(frame->data[plane] + y * frame->linesize[plane])[x] = std::uint16_t(v << 2);
    else
      frame->data[plane][y * frame->linesize[plane] + x] = std::uint8_t(v);
  };
  const std::int64_t ns = 1'000'000'000 / 30;
  auto collect = [&] {
    while (avcodec_receive_packet(ctx.get(), packet.get()) == 0) {
      Bytes au;
      if (hevc) {
        for (const auto& u : annexBUnits(packet->data, packet->size)) {
          const int type = (u[0] >> 1) & 0x3F;
          if (format.headersOnlyInRecord && type >= 32 && type <= 34) continue;
          au.insert(au.end(), {std::uint8_t(u.size() >> 24), std::uint8_t(u.size() >> 16), std::uint8_t(u.size() >> 8),
                               std::uint8_t(u.size())});
          au.insert(au.end(), u.begin(), u.end());
        }
      } else {
        auto obus = av1::splitObus(base::SharedBytes(Bytes(packet->data, packet->data + packet->size)));
        for (const auto& obu : *obus) {
          if (obu.type == av1::kObuSequenceHeader && feed.decoderConfig.size() == 4)
            feed.decoderConfig.insert(feed.decoderConfig.end(), obu.whole.data(), obu.whole.data() + obu.whole.size());
          if (format.headersOnlyInRecord && obu.type == av1::kObuSequenceHeader) continue;
          au.insert(au.end(), obu.whole.data(), obu.whole.data() + obu.whole.size());
        }
      }
      const bool key = packet->flags & AV_PKT_FLAG_KEY;
      feed.units.push_back({base::SharedBytes(std::move(au)), (packet->dts + 3) * ns, (packet->pts + 3) * ns, key});
      av_packet_unref(packet.get());
    }
  };
  for (int t = 0; t < frames; ++t) {
    av_frame_make_writable(frame.get());
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) put(0, x, y, patternLuma(x, y, t));
    for (int plane = 1; plane < 3; ++plane)
      for (int y = 0; y < height / 2; ++y)
        for (int x = 0; x < width / 2; ++x) put(plane, x, y, plane == 1 ? 100 : 160);
    frame->pts = t;
    avcodec_send_frame(ctx.get(), frame.get());
    collect();
  }
  avcodec_send_frame(ctx.get(), nullptr);
  collect();
  return feed;
}

class CodedFormats : public ::testing::TestWithParam<CodedFormat> {};

TEST_P(CodedFormats, ComeOutAsH264WithThePictureTimesAndKeyFrames) {
  const auto& format = GetParam();
  const Feed feed = encodeCoded(format, 160, 96, 60);
  ASSERT_EQ(feed.units.size(), 60u) << "the encoder is there and made every picture";
  std::set<std::int64_t> sourcePts, sourceKeyPts;
  for (const auto& u : feed.units) {
    sourcePts.insert(u.ptsNs);
    if (u.keyFrame) sourceKeyPts.insert(u.ptsNs);
  }
  ASSERT_EQ(sourceKeyPts.size(), 2u);

  auto t = newTranscoder(format.codec);
  ASSERT_TRUE(t);
  ASSERT_TRUE((*t)->configure(feed.decoderConfig));
  std::vector<EncodedAccessUnit> out;
  for (std::size_t i = 0; i < feed.units.size(); ++i) {
    ASSERT_TRUE((*t)->transcode(feed.units[i], false, out));
    EXPECT_LE(i + 1 - out.size(), format.held) << "pictures held after unit " << i;
  }
  std::set<std::int64_t> outKeyPts;
  std::int64_t last = -1;
  for (const auto& au : out) {
    EXPECT_GT(au.ptsNs, last);
    last = au.ptsNs;
    EXPECT_TRUE(sourcePts.count(au.ptsNs)) << "each picture keeps its source's time";
    if (au.keyFrame) outKeyPts.insert(au.ptsNs);
  }
  EXPECT_EQ(outKeyPts, sourceKeyPts) << "key frames where the source has them";
  const Decoded d = decodeOutput(out, true);
  EXPECT_EQ(d.frames, static_cast<int>(out.size()));
  EXPECT_EQ(d.bFrames, 0);
  EXPECT_EQ(d.formats, std::set<int>{AV_PIX_FMT_YUV420P});
  EXPECT_EQ(d.profiles, std::set<int>{FF_PROFILE_H264_HIGH});
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 96);
  EXPECT_LT(d.meanLumaError, 6.0) << "the pictures are the source's, at the source's times";
}

// A viewer joining late: decoding starts at the second key frame, with only
// what the record and that frame carry.
TEST_P(CodedFormats, DecodingStartsAtALaterKeyFrame) {
  const auto& format = GetParam();
  Feed feed = encodeCoded(format, 160, 96, 60);
  ASSERT_EQ(feed.units.size(), 60u);
  auto second = std::find_if(feed.units.begin() + 1, feed.units.end(), [](const AccessUnit& u) { return u.keyFrame; });
  ASSERT_NE(second, feed.units.end());
  feed.units.erase(feed.units.begin(), second);
  const auto out = transcodeAll(feed, {}, format.codec);
  ASSERT_FALSE(out.empty());
  EXPECT_TRUE(out.front().keyFrame);
  EXPECT_EQ(out.front().ptsNs, feed.units.front().ptsNs);
  EXPECT_GE(out.size() + 4, feed.units.size());
}

INSTANTIATE_TEST_SUITE_P(
    Table, CodedFormats,
    ::testing::Values(CodedFormat{"hevc_main", SourceCodec::Hevc, "libx265", AV_PIX_FMT_YUV420P, false, 3},
                      CodedFormat{"hevc_main10", SourceCodec::Hevc, "libx265", AV_PIX_FMT_YUV420P10LE, false, 3},
                      CodedFormat{"hevc_headers_in_record", SourceCodec::Hevc, "libx265", AV_PIX_FMT_YUV420P, true, 3},
                      CodedFormat{"av1_main", SourceCodec::Av1, "libaom-av1", AV_PIX_FMT_YUV420P, false, 0},
                      CodedFormat{"av1_10bit", SourceCodec::Av1, "libaom-av1", AV_PIX_FMT_YUV420P10LE, false, 0},
                      CodedFormat{"av1_header_in_record", SourceCodec::Av1, "libaom-av1", AV_PIX_FMT_YUV420P, true, 0}),
    [](const auto& info) { return info.param.name; });

// Whatever the configuration says, the decoders allocate no picture over
// the limit; one within it is decoded.
TEST(CodedTranscoder, TheDecodersRefusePicturesOverTheLimit) {
  const PictureSize size{208, 120};
  for (const auto& format : {CodedFormat{"hevc", SourceCodec::Hevc, "libx265", AV_PIX_FMT_YUV420P, false, 3},
                             CodedFormat{"av1", SourceCodec::Av1, "libaom-av1", AV_PIX_FMT_YUV420P, false, 0}}) {
    const Feed feed = encodeCoded(format, size.width, size.height, 10);
    ASSERT_EQ(feed.units.size(), 10u) << format.name;
    for (const auto& [maxPixels, decoded] :
         {std::pair{paddedPixels(size), true}, std::pair{std::int64_t{size.width} * size.height - 1, false}}) {
      TranscoderSettings settings;
      settings.maxPixels = maxPixels;
      auto t = newTranscoder(format.codec, settings);
      ASSERT_TRUE(t);
      ASSERT_TRUE((*t)->configure(feed.decoderConfig));
      std::vector<EncodedAccessUnit> out;
      for (const auto& u : feed.units) ASSERT_TRUE((*t)->transcode(u, false, out)) << "refused, not an error";
      EXPECT_EQ(!out.empty(), decoded) << format.name << " limit " << maxPixels << ": " << out.size() << " pictures";
    }
  }
}

// AV1 (and HEVC with a conformance window) may have odd sizes, which x264
// cannot encode in 4:2:0: the last column and row are left out.
TEST(CodedTranscoder, OddSizesLoseTheirLastColumnAndRow) {
  const Feed feed = encodeCoded({"av1", SourceCodec::Av1, "libaom-av1", AV_PIX_FMT_YUV420P, false, 0}, 161, 97, 10);
  ASSERT_EQ(feed.units.size(), 10u);
  const auto out = transcodeAll(feed, {}, SourceCodec::Av1);
  ASSERT_EQ(out.size(), 10u);
  const Decoded d = decodeOutput(out, true);
  EXPECT_EQ(d.width, 160);
  EXPECT_EQ(d.height, 96);
  EXPECT_LT(d.meanLumaError, 6.0);
}

TEST(CodedTranscoder, ABrokenRecordIsAnErrorAndBrokenUnitsAreSkipped) {
  for (SourceCodec codec : {SourceCodec::Hevc, SourceCodec::Av1}) {
    auto t = newTranscoder(codec);
    ASSERT_TRUE(t);
    EXPECT_FALSE((*t)->configure(Bytes{0x07, 0x01}));
    std::vector<EncodedAccessUnit> out;
    for (const Bytes& junk : {Bytes{0, 0, 0, 9, 1}, Bytes{0x92, 0, 1}, Bytes(64, 0xFF)})
      EXPECT_TRUE((*t)->transcode({base::SharedBytes(junk), 0, 0, true}, false, out));
    EXPECT_TRUE(out.empty());
  }
}

}  // namespace
}  // namespace video
