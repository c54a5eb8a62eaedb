// Replays of real encoders' publish sessions against the server layer.

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "cases/rtmp_client.h"
#include "rtmp/server_conn.h"

namespace rtmp::testing {
namespace {

struct Capture {
  std::string name;
  std::size_t maxRead;  // bytes per read from the "socket"
};

// gtest finds this by argument-dependent lookup and prints the name instead of the object's raw
// bytes.
void PrintTo(const Capture& c, std::ostream* os) { *os << c.name; }

class CaptureReplay : public ::testing::TestWithParam<Capture> {};

TEST_P(CaptureReplay, EveryMediaMessageComesOutAsThePacketItIs) {
  const std::string base = std::string(FEEDGATE_TESTDATA "/rtmp/") + GetParam().name;
  const Bytes bytes = readFile(base + ".bin");
  ASSERT_FALSE(bytes.empty());
  std::ifstream jf(base + ".json");
  const auto meta = nlohmann::json::parse(jf);

  auto t = std::make_unique<MemoryTransport>(bytes, GetParam().maxRead);
  // conn takes over the transport, so this plain pointer is kept for the checks at the end and is
  // valid only while conn lives.
  MemoryTransport* transport = t.get();
  ServerConn conn(std::move(t));
  ASSERT_TRUE(conn.prepare(base::Clock::now() + std::chrono::seconds(15)));
  EXPECT_EQ(conn.stream().app, meta["app"]);
  EXPECT_EQ(conn.stream().streamName, meta["stream_name"]);
  EXPECT_EQ(conn.stream().tcUrl, meta["tcUrl"]);
  // The description may hold null here, which is compared as an empty flashVer.
  EXPECT_EQ(conn.stream().flashVer, meta["flashVer"].is_string() ? meta["flashVer"].get<std::string>() : "");

  std::map<int, int> kinds;
  int keyFrames = 0, nonzeroCts = 0;
  std::int64_t lastVideo = -1, firstAudio = -1, lastAudio = -1;
  bool monotonic = true;
  for (;;) {
    auto p = conn.readPacket();
    if (!p) {
      EXPECT_EQ(p.error().message(), "EOF");
      break;
    }
    ++kinds[p->kind];
    // RTMP timestamps count milliseconds, so a time in nanoseconds must be a whole multiple of a
    // million.
    ASSERT_EQ(p->timeNs % 1'000'000, 0);
    if (p->kind == kH264AccessUnit) {
      keyFrames += p->keyFrame;
      nonzeroCts += p->compositionOffsetNs != 0;
      monotonic = monotonic && p->timeNs >= lastVideo;
      lastVideo = p->timeNs;
      // AVCC: the first NAL unit's length fits in the packet.
      ASSERT_GE(p->data.size(), 4u);
      // The four-byte length is big-endian: 00 00 02 00 is 512, so that packet needs at least 516
      // bytes.
      std::uint32_t len = (p->data[0] << 24) | (p->data[1] << 16) | (p->data[2] << 8) | p->data[3];
      EXPECT_LE(len + 4, p->data.size());
    } else {
      EXPECT_FALSE(p->keyFrame);
    }
    if (p->kind == kAacFrame || p->kind == kAacDecoderConfig) {
      // -1 means none seen yet, so only the first audio packet sets it. Decoder configs count too,
      // since the recorded times are those of the audio messages as a whole.
      if (firstAudio < 0) firstAudio = p->timeNs;
      lastAudio = p->timeNs;
    }
  }
  const auto& v = meta["video_messages"];
  const auto& a = meta["audio_messages"];
  // operator[] gives 0 for a kind that never came, so an absent kind compares as a count of zero.
  EXPECT_EQ(kinds[kH264DecoderConfig], v["avc_sequence_headers"].get<int>());
  EXPECT_EQ(kinds[kH264AccessUnit], v["avc_nalu"].get<int>());
  EXPECT_EQ(keyFrames, v["avc_nalu_keyframes"].get<int>());
  EXPECT_EQ(nonzeroCts, v["composition_time_ms"]["nonzero"].get<int>());
  EXPECT_EQ(kinds[kAacDecoderConfig], a["aac_sequence_headers"].get<int>());
  EXPECT_EQ(kinds[kAacFrame], a["aac_raw"].get<int>());
  EXPECT_EQ(kinds[kMetadata], meta["counts"]["script_data"].get<int>());
  EXPECT_TRUE(monotonic);
  // An end-of-sequence message is itself a video message with a timestamp, so when the capture has
  // one, the last access unit may lie before the last recorded time; otherwise the two must match.
  if (!v.contains("avc_end_of_sequence"))
    EXPECT_EQ(lastVideo, v["timestamp_ms"]["last"].get<std::int64_t>() * 1'000'000);
  else
    EXPECT_LE(lastVideo, v["timestamp_ms"]["last"].get<std::int64_t>() * 1'000'000);
  EXPECT_EQ(firstAudio, a["timestamp_ms"]["first"].get<std::int64_t>() * 1'000'000);
  EXPECT_EQ(lastAudio, a["timestamp_ms"]["last"].get<std::int64_t>() * 1'000'000);
  // The whole capture must have been taken in, also when reads return one or seven bytes.
  EXPECT_EQ(transport->readOffset(), bytes.size());

  // The server's side: connect result, createStream result (stream 1), publish status.
  auto replies = serverMessages(transport->output());
  // Guards the fixed index 4 below. A createStream result holds command name, transaction id,
  // command object and stream id, so index 3 is the stream id.
  ASSERT_GE(replies.size(), 6u);
  EXPECT_EQ(amf0Of(replies[4])[3], AmfValue::num(1));
  EXPECT_EQ(amf0Of(replies.back())[0], AmfValue::str("onStatus"));
}

// The small read sizes cut headers and payloads at many points, so the outcome must not depend on
// how the bytes arrive.
INSTANTIATE_TEST_SUITE_P(Captures, CaptureReplay,
                         ::testing::Values(Capture{"obs", SIZE_MAX}, Capture{"ffmpeg", SIZE_MAX},
                                           Capture{"ffmpeg-bframes", SIZE_MAX}, Capture{"gst-rtmp2sink", SIZE_MAX},
                                           Capture{"gst-rtmpsink", SIZE_MAX}, Capture{"ffmpeg", 7},
                                           Capture{"obs", 1}),
                         [](const auto& info) {
                           // ffmpeg and obs appear twice; the suffix, as in ffmpeg_reads_of_7,
                           // keeps the test names unique.
                           std::string n = info.param.name + (info.param.maxRead == SIZE_MAX ? "" : "_reads_of_" + std::to_string(info.param.maxRead));
                           // gtest takes only letters, digits and underscores in these names, so
                           // gst-rtmpsink becomes gst_rtmpsink.
                           for (auto& ch : n)
                             if (ch == '-') ch = '_';
                           return n;
                         });

}  // namespace
}  // namespace rtmp::testing
