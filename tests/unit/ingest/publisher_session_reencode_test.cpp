// The publisher session's --video-reencode routes on a real ffmpeg feed with
// B-frames (the recorded RTMP session), through the real re-encoder.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <string>

#include "../h264/test_bytes.h"
#include "h264/sps.h"
#include "ingest/publisher_session.h"
#include "pipeline_fakes.h"
#include "session_fixtures.h"
#include "rtmp/flv_tag.h"
#include "rtmp/memory_transport.h"
#include "rtmp/server_conn.h"

using namespace pipelinetest;

namespace {

struct Routed {
  std::vector<std::string> log;
  std::vector<rtp::Packet> units;  // the last packet of each access unit written
  std::vector<h264test::Bytes> spsSent;  // the SPS of each key frame written
};

// The SPS a packet carries alone or first in a STAP-A.
std::optional<h264test::Bytes> spsIn(const base::SharedBytes& payload) {
  std::span<const std::uint8_t> nal = payload.span();
  if (!nal.empty() && (nal[0] & 0x1F) == 24 && nal.size() >= 3) {
    nal = nal.subspan(3, std::min<std::size_t>(nal.size() - 3, nal[1] << 8 | nal[2]));
  }
  if (nal.empty() || (nal[0] & 0x1F) != 7) return std::nullopt;
  return h264test::Bytes(nal.begin(), nal.end());
}

Routed runWith(video::ReencodeMode mode, const std::vector<rtmp::MediaPacket>& packets) {
  ingest::SessionOptions options;
  options.videoReencode = mode;
  options.delay = std::chrono::milliseconds(0);
  ScriptedReader reader(packets);
  rtp::Stream stream(h264::kPayloadType, h264::kClockRate);
  std::uint32_t draws[] = {0xCAFEF00D, 100, 90000};
  int i = 0;
  stream.initialize([&] { return draws[i++]; });
  auto track = std::make_shared<RecordingSender>();
  testing::internal::CaptureStderr();
  ingest::runPublisherSession(reader, stream, track, options,
                                [](std::shared_ptr<ingest::WebrtcSender> s, std::int64_t d,
                                   std::shared_ptr<ingest::WebrtcSender> audio, std::vector<std::shared_ptr<ingest::WebrtcSender>>) {
                                  return std::make_unique<ingest::MediaJitterBuffer>(
                                      std::move(s), d, std::make_unique<TickPerUnit>(), std::move(audio));
                                });
  Routed r;
  r.log = logTexts(testing::internal::GetCapturedStderr());
  for (const auto& w : track->written()) {
    if (w.packet.marker) r.units.push_back(w.packet);
    if (auto sps = spsIn(w.packet.payload)) r.spsSent.push_back(*sps);
  }
  return r;
}

int linesStarting(const std::vector<std::string>& log, const std::string& prefix) {
  int n = 0;
  for (const auto& l : log) n += l.rfind(prefix, 0) == 0;
  return n;
}
bool hasLineStarting(const std::vector<std::string>& log, const std::string& prefix) {
  return linesStarting(log, prefix) > 0;
}

// An SPS of 8192x8192 (512x512 macroblocks), and a decoder configuration with it.
const h264test::Bytes kHugeSps = h264test::baselineSps(0, 512, 512);
rtmp::MediaPacket hugeDecoderConfig() {
  rtmp::MediaPacket p;
  p.kind = rtmp::kH264DecoderConfig;
  p.data = base::SharedBytes(h264test::decoderConfig({kHugeSps}, {h264test::pps(0, 0)}));
  return p;
}


const char* const kTooLarge = "Video: the feed's pictures are 8192x8192, more than the re-encoder takes";
const char* const kGrewTooLarge = "Video: the feed's pictures grew to 8192x8192, more than the re-encoder takes";

class SessionReencode : public testing::Test {
 protected:
  void SetUp() override {
    packets_ = capturePackets("ffmpeg-bframes.bin");
    for (const auto& p : packets_) {
      if (p.kind == rtmp::kH264AccessUnit && p.keyFrame) {
        firstKeyCtsMs_ = p.compositionOffsetNs / 1'000'000;
        break;
      }
    }
  }
  std::vector<rtmp::MediaPacket> packets_;
  std::int64_t firstKeyCtsMs_ = 0;
};

TEST_F(SessionReencode, BFrameFeedIsReencodedByDefaultAndTimedByPresentation) {
  ASSERT_GT(firstKeyCtsMs_, 0);
  const Routed r = runWith(video::ReencodeMode::Auto, packets_);
  EXPECT_TRUE(hasLineStarting(r.log, "Video: the feed has B-frames, which browsers' WebRTC decoders cannot play"));
  // 120 access units; the decoder keeps the last two it reorders, the
  // jitter buffer the newest.
  ASSERT_GE(r.units.size(), 115u);
  EXPECT_EQ(r.units.front().timestamp, 90000u + 90 * firstKeyCtsMs_) << "the first picture at its presentation time";
  for (std::size_t i = 1; i < r.units.size(); ++i) {
    EXPECT_GT(r.units[i].timestamp, r.units[i - 1].timestamp) << "presentation order is sending order, unit " << i;
  }
}

TEST_F(SessionReencode, NeverForwardsTheFeedAsItCame) {
  const Routed r = runWith(video::ReencodeMode::Never, packets_);
  EXPECT_FALSE(hasLineStarting(r.log, "Video: "));
  ASSERT_EQ(r.units.size(), 119u);  // all 120 but the newest
  EXPECT_EQ(r.units.front().timestamp, 90000u) << "decoding time, as the encoder sent it";
}

TEST_F(SessionReencode, AlwaysSaysSo) {
  const Routed r = runWith(video::ReencodeMode::Always, packets_);
  EXPECT_TRUE(hasLineStarting(r.log, "Video: re-encoding the feed (--video-reencode always)"));
  EXPECT_GE(r.units.size(), 115u);
}

// Pictures over the limit from the start: forwarded as they came, which the
// line says once, whatever would have started the re-encoding.
TEST_F(SessionReencode, APictureOverTheLimitIsForwardedAsItCame) {
  std::vector<rtmp::MediaPacket> packets;
  for (const auto& p : packets_) packets.push_back(p.kind == rtmp::kH264DecoderConfig ? hugeDecoderConfig() : p);
  for (auto mode : {video::ReencodeMode::Always, video::ReencodeMode::Auto}) {
    SCOPED_TRACE(std::string(video::reencodeModeName(mode)));
    const Routed r = runWith(mode, packets);
    EXPECT_EQ(linesStarting(r.log, kTooLarge), 1);
    EXPECT_EQ(linesStarting(r.log, "Video: "), 1) << "no re-encoding line";
    ASSERT_EQ(r.units.size(), 119u);  // all 120 but the newest
    EXPECT_EQ(r.units.front().timestamp, 90000u) << "decoding time, as the encoder sent it";
    EXPECT_EQ(r.spsSent, std::vector<h264test::Bytes>(4, kHugeSps)) << "the publisher's key frames";
  }
}

// A new configuration with larger pictures mid-session: re-encoding ends at
// the key frame that brings them, and the feed is forwarded from there on.
TEST_F(SessionReencode, PicturesGrowingOverTheLimitEndTheReencodingAtTheirKeyFrame) {
  std::vector<rtmp::MediaPacket> packets;
  int keyFrames = 0;
  for (const auto& p : packets_) {
    if (p.kind == rtmp::kH264AccessUnit && p.keyFrame && ++keyFrames == 3) packets.push_back(hugeDecoderConfig());
    packets.push_back(p);
  }
  ASSERT_EQ(keyFrames, 4);

  const Routed r = runWith(video::ReencodeMode::Always, packets);
  EXPECT_EQ(linesStarting(r.log, "Video: re-encoding the feed (--video-reencode always)"), 1);
  EXPECT_EQ(linesStarting(r.log, kGrewTooLarge), 1);
  EXPECT_EQ(linesStarting(r.log, "Video: "), 2);
  // x264's key frames first (the source's two and more), then the publisher's
  // last two as it sent them, with their new SPS.
  ASSERT_GE(r.spsSent.size(), 4u);
  for (std::size_t i = 0; i < r.spsSent.size(); ++i) {
    EXPECT_EQ(r.spsSent[i] == kHugeSps, i >= r.spsSent.size() - 2) << "key frame " << i;
  }
  // 60 re-encoded, but for the two the decoder still held, then 59 forwarded
  // (the newest stays in the jitter buffer).
  EXPECT_GE(r.units.size(), 117u);
  EXPECT_LE(r.units.size(), 119u);
}

// ---- HEVC and AV1 ------------------------------------------------------------

// An enhanced hvc1 video tag as a legacy one of FLV codec id 12, as CDNs'
// encoders send HEVC: AVC's packet type and composition time, then the same
// record or NAL units.
base::SharedBytes asLegacyHevc(const base::SharedBytes& body) {
  const auto b = body.span();
  if (b.size() < 5 || !(b[0] & 0x80)) return body;
  const std::uint8_t frameType = (b[0] >> 4) & 0x07, exType = b[0] & 0x0F;
  const std::uint8_t packetType = exType == 0 ? 0 : exType == 2 ? 2 : 1;
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(frameType << 4 | 12), packetType};
  auto rest = b.subspan(5);
  if (exType == 1) {  // its composition time comes first
    out.insert(out.end(), rest.begin(), rest.begin() + 3);
    rest = rest.subspan(3);
  } else {
    out.insert(out.end(), {0, 0, 0});
  }
  out.insert(out.end(), rest.begin(), rest.end());
  return base::SharedBytes(std::move(out));
}

// The packets of an FLV file's tags (tests/data/video: enhanced-RTMP tags),
// or of the same tags in the legacy HEVC form.
std::vector<rtmp::MediaPacket> flvPackets(const std::string& name, bool legacyHevc = false) {
  std::ifstream in(std::string(FEEDGATE_TESTDATA) + "/video/" + name, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  std::vector<rtmp::MediaPacket> out;
  for (std::size_t at = 13; at + 11 <= bytes.size();) {
    const std::size_t size = std::size_t{bytes[at + 1]} << 16 | std::size_t{bytes[at + 2]} << 8 | bytes[at + 3];
    const std::uint32_t ts = std::uint32_t{bytes[at + 4]} << 16 | std::uint32_t{bytes[at + 5]} << 8 | bytes[at + 6] |
                             std::uint32_t{bytes[at + 7]} << 24;
    if (at + 11 + size > bytes.size()) break;
    const auto body = base::SharedBytes(std::vector<std::uint8_t>(bytes.begin() + at + 11, bytes.begin() + at + 11 + size));
    rtmp::appendTagPackets(bytes[at], ts, legacyHevc && bytes[at] == rtmp::kVideo ? asLegacyHevc(body) : body, out);
    at += 11 + size + 4;
  }
  return out;
}

struct CodedFeed {
  const char* file;
  bool legacyHevc;  // the tags rewritten as FLV codec id 12
  const char* codec;
  const char* named;   // by the refusal under never
  const char* format;  // the publisher line
  int configKind;
};

const CodedFeed kCodedFeeds[] = {
    {"hevc-64x64.flv", false, "HEVC", "HEVC (hvc1)", "Publisher: HEVC Main 1, 64x64, 30 fps", rtmp::kHevcDecoderConfig},
    {"hevc-64x64.flv", true, "HEVC", "HEVC (FLV codec id 12)", "Publisher: HEVC Main 1, 64x64, 30 fps",
     rtmp::kHevcDecoderConfig},
    {"av1-64x64.flv", false, "AV1", "AV1 (av01)", "Publisher: AV1 Main 2.0, 64x64, 30 fps", rtmp::kAv1DecoderConfig},
};

std::string reencodingLine(const std::string& codec, const char* mode) {
  return "Video: the feed is " + codec + ", which the meeting's offer does not carry (it offers H.264): "
         "re-encoding it to H.264 (--video-reencode " + mode + "), which costs CPU time and adds latency; to avoid "
         "it, set the encoder to H.264 (OBS \"Video Encoder\" x264, ffmpeg -c:v libx264)";
}

std::string noPicture(const std::string& codec) {
  return "the meeting gets no picture (" + codec + " cannot be forwarded: the meeting's offer is H.264)";
}

int linesEqual(const std::vector<std::string>& log, const std::string& line) {
  return static_cast<int>(std::count(log.begin(), log.end(), line));
}

// An av1C whose sequence header (reduced, still picture) says 8192x8192.
rtmp::MediaPacket hugeAv1Config() {
  rtmp::MediaPacket p;
  p.kind = rtmp::kAv1DecoderConfig;
  p.data = base::SharedBytes(h264test::Bytes{0x81, 0x1f, 0x0c, 0x00, 0x0a, 0x06, 0x1f, 0xf3, 0x3f, 0xff, 0xff, 0xf0});
  return p;
}

TEST(SessionCoded, HevcAndAv1BecomeH264UnderAutoAndAlways) {
  for (const auto& feed : kCodedFeeds) {
    const auto packets = flvPackets(feed.file, feed.legacyHevc);
    ASSERT_EQ(std::count_if(packets.begin(), packets.end(), [](const rtmp::MediaPacket& p) {
                return p.kind == rtmp::kHevcFrame || p.kind == rtmp::kAv1Frame;
              }),
              60)
        << feed.file;
    for (auto mode : {video::ReencodeMode::Auto, video::ReencodeMode::Always}) {
      const std::string modeName(video::reencodeModeName(mode));
      SCOPED_TRACE(std::string(feed.named) + " " + modeName);
      const Routed r = runWith(mode, packets);
      EXPECT_EQ(linesEqual(r.log, reencodingLine(feed.codec, modeName.c_str())), 1);
      EXPECT_EQ(linesEqual(r.log, feed.format), 1);
      EXPECT_EQ(linesStarting(r.log, "Video: "), 1);
      EXPECT_FALSE(hasLineStarting(r.log, "Unsupported video codec"));
      // 60 pictures; the HEVC decoder holds what x265 reorders, the jitter buffer the newest.
      EXPECT_GE(r.units.size(), 55u);
      EXPECT_LE(r.units.size(), 60u);
      for (std::size_t i = 1; i < r.units.size(); ++i) EXPECT_GT(r.units[i].timestamp, r.units[i - 1].timestamp);
      ASSERT_GE(r.spsSent.size(), 4u) << "x264's key frames: the source's four";
      auto sps = h264::parseSps(r.spsSent.front());
      ASSERT_TRUE(sps);
      EXPECT_EQ(sps->width, 64u);
      EXPECT_EQ(sps->height, 64u);
    }
  }
}

TEST(SessionCoded, UnderNeverTheyAreRefusedAsBefore) {
  for (const auto& feed : kCodedFeeds) {
    SCOPED_TRACE(feed.named);
    const Routed r = runWith(video::ReencodeMode::Never, flvPackets(feed.file, feed.legacyHevc));
    EXPECT_EQ(linesEqual(r.log, std::string("Unsupported video codec ") + feed.named + ": only H.264 is forwarded"), 1);
    EXPECT_FALSE(hasLineStarting(r.log, "Video: "));
    EXPECT_FALSE(hasLineStarting(r.log, "Publisher: "));
    EXPECT_TRUE(r.units.empty());
  }
}

// Over the picture limit nothing can be shown: not re-encoded, and these
// codecs cannot be forwarded. Growing over it at a key frame ends the
// re-encoding there.
TEST(SessionCoded, PicturesOverTheLimitShowNothing) {
  auto packets = flvPackets("av1-64x64.flv");
  std::vector<rtmp::MediaPacket> huge, grows;
  int keyFrames = 0;
  for (const auto& p : packets) {
    huge.push_back(p.kind == rtmp::kAv1DecoderConfig ? hugeAv1Config() : p);
    if (p.kind == rtmp::kAv1Frame && p.keyFrame && ++keyFrames == 3) grows.push_back(hugeAv1Config());
    grows.push_back(p);
  }
  ASSERT_EQ(keyFrames, 4);

  const Routed tooLarge = runWith(video::ReencodeMode::Auto, huge);
  EXPECT_EQ(linesEqual(tooLarge.log, "Video: the feed's pictures are 8192x8192, more than the re-encoder takes "
                                     "(9437184 pixels): " + noPicture("AV1")),
            1);
  EXPECT_EQ(linesStarting(tooLarge.log, "Video: "), 1);
  EXPECT_TRUE(tooLarge.units.empty());

  const Routed grew = runWith(video::ReencodeMode::Auto, grows);
  EXPECT_EQ(linesEqual(grew.log, reencodingLine("AV1", "auto")), 1);
  EXPECT_EQ(linesEqual(grew.log, "Video: the feed's pictures grew to 8192x8192, more than the re-encoder takes "
                                 "(9437184 pixels): no longer re-encoding, " + noPicture("AV1") +
                                     " from this key frame on"),
            1);
  // The first 30 pictures (two key frames' worth; the newest stays in the
  // jitter buffer), then nothing.
  EXPECT_EQ(grew.units.size(), 29u);
  EXPECT_LE(grew.units.size(), 30u);
}

TEST(SessionCoded, ABrokenRecordEndsTheSession) {
  for (const auto& feed : kCodedFeeds) {
    SCOPED_TRACE(feed.codec);
    rtmp::MediaPacket config;
    config.kind = feed.configKind;
    config.data = base::SharedBytes(h264test::Bytes{0x07});
    const Routed r = runWith(video::ReencodeMode::Auto, {config});
    ASSERT_FALSE(r.log.empty());
    EXPECT_TRUE(hasLineStarting(r.log, "Failed to decode decoder-config: " + std::string(feed.codec)));
  }
}

}  // namespace
