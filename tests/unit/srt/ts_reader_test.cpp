#include "srt/ts_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "av1/codec_config.h"
#include "av1/obu.h"
#include "av1/sequence_header.h"
#include "h264/avcc.h"
#include "h264/decoder_config.h"
#include "h264/nal_unit.h"
#include "h264/sps.h"
#include "hevc/decoder_config.h"
#include "hevc/sps.h"
#include "rtmp/flv_tag.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(FEEDGATE_TESTDATA) + "/srt/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Hands out `data` in pieces of at most `piece` bytes, then the end (or `end`).
srtserver::ByteSource sourceOf(Bytes data, std::size_t piece, std::optional<std::string> end = std::nullopt) {
  return [data = std::move(data), piece, end, at = std::size_t{0}](std::span<std::uint8_t> out) mutable
         -> base::Result<std::size_t> {
    const std::size_t n = std::min({piece, out.size(), data.size() - at});
    if (n == 0 && end) return base::fail(*end);
    std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(at), n, out.begin());
    at += n;
    return n;
  };
}

struct Read {
  std::vector<rtmp::MediaPacket> packets;
  std::string error;
};

Read readAll(srtserver::ByteSource source, const srtserver::TsLimits& limits = {}) {
  Read r;
  auto reader = srtserver::TsReader::open(std::move(source), limits);
  if (!reader) {
    r.error = reader.error().message();
    return r;
  }
  for (;;) {
    auto p = (*reader)->next();
    if (!p) {
      r.error = p.error().message();
      return r;
    }
    r.packets.push_back(std::move(*p));
  }
}

std::vector<rtmp::MediaPacket> ofKind(const std::vector<rtmp::MediaPacket>& all, int kind) {
  std::vector<rtmp::MediaPacket> out;
  std::copy_if(all.begin(), all.end(), std::back_inserter(out), [kind](const auto& p) { return p.kind == kind; });
  return out;
}

// small.ts: 1 s of 160x96 H.264 at 10 frames a second with a key frame every
// 5, and AAC-LC at 48 kHz mono (tests/data/srt/README.md).
constexpr int kFrames = 10, kKeyInterval = 5;
constexpr std::int64_t kFrameNs = 100'000'000;
constexpr std::int64_t kAacFrameNs = 1024LL * 1'000'000'000 / 48000;

}  // namespace

// However the bytes arrive, the same packets come out: the picture as AVCC
// with a record its SPS reads back from, the sound as raw frames.
TEST(TsReader, SmallFeedInAnyPieces) {
  for (std::size_t piece : {std::size_t{1316}, std::size_t{1}, std::size_t{100000}}) {
    SCOPED_TRACE(piece);
    const Read r = readAll(sourceOf(fixture("small.ts"), piece));
    EXPECT_EQ(r.error, "end of stream");
    ASSERT_FALSE(r.packets.empty());
    EXPECT_EQ(r.packets.front().kind, rtmp::kH264DecoderConfig);

    const auto configs = ofKind(r.packets, rtmp::kH264DecoderConfig);
    ASSERT_EQ(configs.size(), 1u);  // repeated before each key frame, the same each time
    h264::ParamSetCache cache;
    ASSERT_TRUE(h264::updateFromDecoderConfig(configs[0].data.span(), cache));
    const auto sps = h264::parseSps(cache.sps.span());
    ASSERT_TRUE(sps);
    EXPECT_EQ(sps->width, 160u);
    EXPECT_EQ(sps->height, 96u);
    EXPECT_FALSE(cache.pps.empty());

    const auto units = ofKind(r.packets, rtmp::kH264AccessUnit);
    ASSERT_EQ(units.size(), static_cast<std::size_t>(kFrames));
    for (std::size_t i = 0; i < units.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(units[i].timeNs, static_cast<std::int64_t>(i) * kFrameNs);
      EXPECT_EQ(units[i].compositionOffsetNs, 0);
      EXPECT_EQ(units[i].keyFrame, i % kKeyInterval == 0);
      auto nals = h264::splitAvcc(units[i].data);
      ASSERT_TRUE(nals);
      bool idr = false;
      for (const auto& n : *nals) {
        const auto type = h264::nalType(n[0]);
        EXPECT_NE(type, h264::kNalSps);  // they travel in the record
        EXPECT_NE(type, h264::kNalPps);
        EXPECT_NE(type, 9);  // access unit delimiter
        idr = idr || type == h264::kNalSliceIdr;
      }
      EXPECT_EQ(idr, units[i].keyFrame);
    }

    const auto aacConfigs = ofKind(r.packets, rtmp::kAacDecoderConfig);
    ASSERT_EQ(aacConfigs.size(), 1u);
    EXPECT_EQ(Bytes(aacConfigs[0].data.data(), aacConfigs[0].data.data() + 2), (Bytes{0x11, 0x88}));
    const auto frames = ofKind(r.packets, rtmp::kAacFrame);
    // A second of sound: 47 frames of 1024 samples, less those before the
    // picture's first timestamp, plus the encoder's priming.
    ASSERT_GE(frames.size(), 44u);
    ASSERT_LE(frames.size(), 49u);
    for (std::size_t i = 1; i < frames.size(); ++i) {
      EXPECT_GE(frames[i].timeNs, 0);
      EXPECT_NEAR(frames[i].timeNs - frames[i - 1].timeNs, kAacFrameNs, 1'000'000);
      EXPECT_NE(frames[i].data[0], 0xFF);  // no ADTS header left
    }
  }
}

// hevc.ts and av1.ts: 1 s of 64x64 at 10 frames a second, a key frame
// every 5 (x265 with B-frames; libaom, muxed by Debian's ffmpeg as a private
// data stream; SVT-AV1 copied from an MP4 file, without temporal delimiters): the packets an enhanced-RTMP publisher's hvc1 / av01 tags
// make, one record before the first frame and the frames in decode order.
TEST(TsReader, HevcAndAv1ComeOutAsCodedFramesWithARecord) {
  struct Case {
    const char* file;
    int configKind, frameKind;
  };
  for (const Case& c : {Case{"hevc.ts", rtmp::kHevcDecoderConfig, rtmp::kHevcFrame},
                        Case{"av1.ts", rtmp::kAv1DecoderConfig, rtmp::kAv1Frame},
                        Case{"av1_copied.ts", rtmp::kAv1DecoderConfig, rtmp::kAv1Frame}}) {
    for (std::size_t piece : {std::size_t{1316}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.file) + " in pieces of " + std::to_string(piece));
      const Read r = readAll(sourceOf(fixture(c.file), piece));
      EXPECT_EQ(r.error, "end of stream");
      ASSERT_FALSE(r.packets.empty());
      EXPECT_EQ(r.packets.front().kind, c.configKind);
      EXPECT_TRUE(ofKind(r.packets, rtmp::kOtherVideo).empty());
      const auto configs = ofKind(r.packets, c.configKind);
      ASSERT_EQ(configs.size(), 1u);  // each key frame repeats the same sets
      std::uint32_t width = 0, height = 0;
      if (c.configKind == rtmp::kHevcDecoderConfig) {
        auto record = hevc::parseDecoderConfig(configs[0].data);
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_EQ(record->lengthSize, 4u);
        EXPECT_EQ(record->profileIdc, 1);  // Main
        EXPECT_FALSE(hevc::firstUnit(*record, hevc::kNalVps).empty());
        EXPECT_FALSE(hevc::firstUnit(*record, hevc::kNalPps).empty());
        auto sps = hevc::parseSps(hevc::firstUnit(*record, hevc::kNalSps).span());
        ASSERT_TRUE(sps);
        width = sps->width, height = sps->height;
      } else {
        auto record = av1::parseCodecConfig(configs[0].data);
        ASSERT_TRUE(record) << record.error().message();
        EXPECT_EQ(record->profile, 0);  // Main
        EXPECT_EQ(record->bitDepth, 8);
        auto header = av1::findSequenceHeader(record->configObus);
        ASSERT_TRUE(header);
        width = header->maxWidth, height = header->maxHeight;
      }
      EXPECT_EQ(width, 64u);
      EXPECT_EQ(height, 64u);

      const auto frames = ofKind(r.packets, c.frameKind);
      ASSERT_EQ(frames.size(), 10u);
      std::vector<std::int64_t> shown;
      for (const auto& f : frames) shown.push_back(f.timeNs + f.compositionOffsetNs);
      const std::int64_t first = *std::min_element(shown.begin(), shown.end());
      for (std::size_t i = 0; i < frames.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(frames[i].timeNs, static_cast<std::int64_t>(i) * kFrameNs);  // decode times, from 0
        const std::int64_t position = (shown[i] - first) / kFrameNs;
        EXPECT_EQ(shown[i] - first, position * kFrameNs);
        EXPECT_EQ(frames[i].keyFrame, position % kKeyInterval == 0);
        if (c.frameKind == rtmp::kHevcFrame) {
          auto nals = h264::splitAvcc(frames[i].data);
          ASSERT_TRUE(nals);
          bool irap = false;
          for (const auto& n : *nals) {
            const auto type = hevc::nalType(n[0]);
            EXPECT_TRUE(type < hevc::kNalVps || type > 35) << int(type);  // sets in the record, no delimiter
            irap = irap || (type >= 16 && type <= 23);
          }
          EXPECT_EQ(irap, frames[i].keyFrame);
        } else {
          EXPECT_EQ(frames[i].compositionOffsetNs, 0);
          // libaom and SVT-AV1 send their sequence header with each key frame, and only then.
          auto header = av1::hasObu(frames[i].data, av1::kObuSequenceHeader);
          ASSERT_TRUE(header);
          EXPECT_EQ(*header, frames[i].keyFrame);
        }
      }
      std::sort(shown.begin(), shown.end());
      EXPECT_EQ(std::adjacent_find(shown.begin(), shown.end()), shown.end());
    }
  }
}

// MP3 is named once in the RTMP side's words; the HEVC beside it is forwarded.
TEST(TsReader, OtherCodecsAreNamedOnce) {
  const Read r = readAll(sourceOf(fixture("hevc_mp3.ts"), 1316));
  EXPECT_EQ(r.error, "end of stream");
  const auto audio = ofKind(r.packets, rtmp::kOtherAudio);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(rtmp::otherAudioName(audio[0].data.span()), "MP3");
  EXPECT_TRUE(ofKind(r.packets, rtmp::kOtherVideo).empty());
  EXPECT_EQ(ofKind(r.packets, rtmp::kHevcDecoderConfig).size(), 1u);
  EXPECT_EQ(ofKind(r.packets, rtmp::kHevcFrame).size(), 3u);
}

TEST(TsReader, EndsWithAnErrorValue) {
  const Bytes feed = fixture("small.ts");
  Bytes noise(300000);
  for (std::size_t i = 0; i < noise.size(); ++i) noise[i] = static_cast<std::uint8_t>(i * 131 + 7);
  Bytes head(feed.begin(), feed.begin() + 5000);
  srtserver::TsLimits tight;
  tight.maxBytesWithoutPacket = 64 * 1024;
  srtserver::TsLimits smallUnits;
  smallUnits.maxAccessUnit = 2000;  // the first key frame is larger
  struct Case {
    std::string name;
    srtserver::ByteSource source;
    srtserver::TsLimits limits;
    std::string error;
    bool anyPacket;
  };
  std::vector<Case> cases;
  cases.push_back({"the source's error as it is", sourceOf(head, 1316, "SRT connection closed"), {},
                   "SRT connection closed", true});
  cases.push_back({"nothing at all", sourceOf({}, 1316), {}, "end of stream", false});
  cases.push_back({"noise without a packet", sourceOf(noise, 1316), tight, "no media packet in 65536 bytes", false});
  cases.push_back({"an access unit over the bound", sourceOf(feed, 1316), smallUnits, "access unit over 2000 bytes",
                   false});
  // A frame larger than the demuxer's packet bound comes in pieces, each one
  // over the access-unit bound: none of it passes as a frame cut short.
  srtserver::TsLimits underTheFrame;
  underTheFrame.maxAccessUnit = 60000;
  cases.push_back({"a frame the demuxer splits", sourceOf(fixture("big_frame.ts"), 1316), underTheFrame,
                   "access unit over 60000 bytes", false});
  // The same bound on HEVC and AV1 (their first key frames: 3.3 and 1.2 KB).
  srtserver::TsLimits underTheKeyFrame;
  underTheKeyFrame.maxAccessUnit = 1000;
  cases.push_back({"an HEVC access unit over the bound", sourceOf(fixture("hevc.ts"), 1316), underTheKeyFrame,
                   "access unit over 1000 bytes", false});
  cases.push_back({"an AV1 temporal unit over the bound", sourceOf(fixture("av1.ts"), 1316), underTheKeyFrame,
                   "access unit over 1000 bytes", false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Read r = readAll(std::move(c.source), c.limits);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(!r.packets.empty(), c.anyPacket);
  }
}
