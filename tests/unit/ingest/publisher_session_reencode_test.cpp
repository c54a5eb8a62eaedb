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
#include "ingest/publisher_session.h"
#include "pipeline_fakes.h"
#include "rtmp/memory_transport.h"
#include "rtmp/server_conn.h"

using namespace pipelinetest;

namespace {

std::vector<rtmp::MediaPacket> capturePackets(const std::string& name) {
  std::ifstream in(std::string(FEEDGATE_TESTDATA) + "/rtmp/" + name, std::ios::binary);
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  rtmp::ServerConn conn(std::make_unique<rtmp::MemoryTransport>(bytes));
  std::vector<rtmp::MediaPacket> out;
  if (!conn.prepare(base::Clock::now() + std::chrono::seconds(15))) return out;
  while (auto p = conn.readPacket()) out.push_back(std::move(*p));
  return out;
}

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
                                   std::shared_ptr<ingest::WebrtcSender> audio) {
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

}  // namespace
