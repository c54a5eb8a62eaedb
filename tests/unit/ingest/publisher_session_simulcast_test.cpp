// Simulcast from one publisher session: the recorded ffmpeg feed (640x360,
// a key frame every 30 units, no B-frames) through the real layer encoder,
// out as RTP on three tracks, decoded again as a viewer would.

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "h264/rtp_packetizer.h"
#include "ingest/publisher_session.h"
#include "pipeline_fakes.h"
#include "session_fixtures.h"

using namespace pipelinetest;

namespace {

// The stream a session's track is stamped by, from fixed draws.
rtp::Stream streamOf(std::uint32_t ssrc, std::uint32_t firstSequence, std::uint32_t firstTimestamp) {
  rtp::Stream stream(h264::kPayloadType, h264::kClockRate);
  std::uint32_t draws[] = {ssrc, firstSequence, firstTimestamp};
  int i = 0;
  stream.initialize([&] { return draws[i++]; });
  return stream;
}

struct Sent {
  std::vector<rtp::Packet> top;
  std::vector<std::vector<rtp::Packet>> layers;
};

// `askAt`: the quarter layer's viewer asks for a key frame once it has this
// many access units (0: never).
Sent run(const std::vector<rtmp::MediaPacket>& packets, bool withLayers, int askAt = 0) {
  ingest::SessionOptions options;
  options.delay = std::chrono::milliseconds(0);
  ScriptedReader reader(packets);
  rtp::Stream video = streamOf(0xCAFEF00D, 100, 90000);
  auto top = std::make_shared<RequestingTrack>();
  std::vector<rtp::Stream> streams{streamOf(0x11110001, 5000, 7), streamOf(0x22220002, 60000, 123456)};
  std::vector<std::shared_ptr<RequestingTrack>> tracks{std::make_shared<RequestingTrack>(),
                                                        std::make_shared<RequestingTrack>()};
  std::vector<ingest::SessionLayer> layers;
  if (withLayers)
    for (std::size_t i = 0; i < streams.size(); ++i) layers.push_back({streams[i], tracks[i]});
  if (askAt > 0) tracks[1]->onWritten(askAt, [t = tracks[1].get()] { t->requestKeyFrame(); });
  testing::internal::CaptureStderr();
  ingest::runPublisherSession(
      reader, video, top, options,
      [](std::shared_ptr<ingest::WebrtcSender> s, std::int64_t d, std::shared_ptr<ingest::WebrtcSender> audio,
         std::vector<std::shared_ptr<ingest::WebrtcSender>> layerSenders) {
        return std::make_unique<ingest::MediaJitterBuffer>(std::move(s), d, std::make_unique<TickPerUnit>(),
                                                           std::move(audio), std::move(layerSenders));
      },
      nullptr, nullptr, layers);
  testing::internal::GetCapturedStderr();
  Sent sent{top->written(), {}};
  for (const auto& t : tracks) sent.layers.push_back(t->written());
  return sent;
}

// Whole access units only: the newest may have been cut short at the end.
std::vector<h264test::AccessUnit> accessUnits(std::vector<rtp::Packet> packets) {
  while (!packets.empty() && !packets.back().marker) packets.pop_back();
  return h264test::depacketize(packets);
}

bool isKeyFrame(const h264test::AccessUnit& au) {
  for (const auto& u : au.units)
    if (!u.empty() && (u[0] & 0x1F) == 5) return true;
  return false;
}

TEST(SimulcastSession, TheFeedGoesOutUntouchedAndEachLowerLayerAtItsSizeOnItsOwnStream) {
  const auto packets = capturePackets("ffmpeg.bin");
  ASSERT_FALSE(packets.empty());
  const Sent alone = run(packets, false);
  const Sent sent = run(packets, true);

  // The top layer is what the session sends without layers, byte for byte
  // (the layers' units after the feed's last let one more of it go).
  const std::size_t common = std::min(sent.top.size(), alone.top.size());
  EXPECT_LE(std::max(sent.top.size(), alone.top.size()) - common, 8u);
  EXPECT_GT(common, 300u);
  for (std::size_t i = 0; i < common; ++i) ASSERT_EQ(sent.top[i].marshal(), alone.top[i].marshal()) << i;
  EXPECT_TRUE(alone.layers[0].empty() && alone.layers[1].empty());

  const auto topUnits = accessUnits(sent.top);
  std::set<std::uint32_t> topTimes, topKeyTimes;  // from the first unit, in 90 kHz ticks
  for (const auto& au : topUnits) {
    topTimes.insert(au.timestamp - topUnits.front().timestamp);
    if (isKeyFrame(au)) topKeyTimes.insert(au.timestamp - topUnits.front().timestamp);
  }
  ASSERT_EQ(topKeyTimes.size(), 4u);  // 120 units, a key frame every 30

  struct Layer {
    std::uint32_t ssrc;
    int width, height;
  };
  const Layer expected[] = {{0x11110001, 320, 180}, {0x22220002, 160, 90}};
  for (std::size_t l = 0; l < 2; ++l) {
    SCOPED_TRACE(l);
    ASSERT_FALSE(sent.layers[l].empty());
    for (const auto& p : sent.layers[l]) ASSERT_EQ(p.ssrc, expected[l].ssrc);
    const auto units = accessUnits(sent.layers[l]);  // also checks the sequence runs on
    ASSERT_TRUE(isKeyFrame(units.front()));
    // Every picture of the feed, bar the ones still held at the end, at
    // the same times as the top layer's (its own timestamps' origin), key
    // frames where the feed has them.
    EXPECT_GE(units.size(), topUnits.size() - 3);
    std::set<std::uint32_t> keyTimes;
    for (const auto& au : units) {
      const std::uint32_t at = au.timestamp - units.front().timestamp;
      EXPECT_TRUE(topTimes.count(at)) << at;
      if (isKeyFrame(au)) keyTimes.insert(at);
    }
    EXPECT_EQ(keyTimes, topKeyTimes);
    int errors = 0;
    const auto pictures = decodeAsViewer(units, errors);
    EXPECT_EQ(errors, 0);
    EXPECT_EQ(pictures.size(), units.size());
    ASSERT_FALSE(pictures.empty());
    EXPECT_EQ(pictures.front().luma.size(), static_cast<std::size_t>(expected[l].width * expected[l].height));
  }
}

TEST(SimulcastSession, AViewersKeyFrameRequestIsAnsweredInItsLayerAlone) {
  const auto packets = capturePackets("ffmpeg.bin");
  const Sent sent = run(packets, true, 40);
  auto keyFrames = [](const std::vector<rtp::Packet>& packets) {
    int n = 0;
    for (const auto& au : accessUnits(packets)) n += isKeyFrame(au);
    return n;
  };
  EXPECT_EQ(keyFrames(sent.top), 4);
  EXPECT_EQ(keyFrames(sent.layers[0]), 4);
  EXPECT_EQ(keyFrames(sent.layers[1]), 5);  // the feed's four and the one asked for
}

}  // namespace
