// The publisher session's --video-reencode routes on a real ffmpeg feed with
// B-frames (the recorded RTMP session), through the real re-encoder.

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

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
};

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
  for (const auto& w : track->written())
    if (w.packet.marker) r.units.push_back(w.packet);
  return r;
}

bool hasLineStarting(const std::vector<std::string>& log, const std::string& prefix) {
  for (const auto& l : log)
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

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

}  // namespace
