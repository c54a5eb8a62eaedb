#include "ingest/publisher_session.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "pipeline_fakes.h"

using namespace pipelinetest;

namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes unit(std::uint8_t header, std::size_t size) {
  Bytes b(size, 0x5A);
  b[0] = header;
  return b;
}

Bytes readFixture(const std::string& name) {
  std::ifstream in(std::string(FEEDGATE_TESTDATA) + "/h264/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// x264's baseline SPS (id 0) and a PPS with ids 0/0.
const Bytes kSps = readFixture("baseline.sps");
const Bytes kPps = {0x68, 0xCE, 0x38, 0x80};

Bytes avcc(const std::vector<Bytes>& units) {
  Bytes out;
  for (const auto& u : units) {
    for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<std::uint8_t>(u.size() >> s));
    out.insert(out.end(), u.begin(), u.end());
  }
  return out;
}

rtmp::MediaPacket media(int kind, Bytes data, std::int64_t timeMs = 0, bool key = false) {
  rtmp::MediaPacket p;
  p.kind = kind;
  p.keyFrame = key;
  p.timeNs = timeMs * 1'000'000;
  p.data = base::SharedBytes(std::move(data));
  return p;
}

rtmp::MediaPacket decoderConfig() {
  Bytes r = {0x01, 0x42, 0xC0, 0x1E, 0xFF, 0xE1};
  r.push_back(0);
  r.push_back(static_cast<std::uint8_t>(kSps.size()));
  r.insert(r.end(), kSps.begin(), kSps.end());
  r.push_back(1);
  r.push_back(0);
  r.push_back(static_cast<std::uint8_t>(kPps.size()));
  r.insert(r.end(), kPps.begin(), kPps.end());
  return media(rtmp::kH264DecoderConfig, r);
}

rtmp::MediaPacket frame(std::int64_t timeMs, bool key, std::size_t size = 100) {
  return media(rtmp::kH264AccessUnit, avcc({unit(key ? 0x65 : 0x41, size)}), timeMs, key);
}

rtp::Stream videoStream() {
  rtp::Stream p(h264::kPayloadType, h264::kClockRate);
  std::uint32_t draws[] = {0xCAFEF00D, 100, 90000};
  int i = 0;
  p.initialize([&] { return draws[i++]; });
  return p;
}

// Every packet is followed by a tick, so what is written depends only on the packets.
ingest::JitterBufferFactory deterministicBuffers() {
  return [](std::shared_ptr<ingest::WebrtcSender> sender, std::int64_t delay,
            std::shared_ptr<ingest::WebrtcSender> audio, std::vector<std::shared_ptr<ingest::WebrtcSender>> layers) {
    return std::make_unique<ingest::MediaJitterBuffer>(std::move(sender), delay, std::make_unique<TickPerUnit>(),
                                                         std::move(audio), std::move(layers));
  };
}

struct SessionRun {
  std::vector<std::string> log;
  std::vector<rtp::Packet> written;
};

SessionRun runSession(ScriptedReader& reader, rtp::Stream& encoder, const ingest::SessionOptions& options,
                      std::shared_ptr<RecordingSender> track = std::make_shared<RecordingSender>()) {
  testing::internal::CaptureStderr();
  ingest::runPublisherSession(reader, encoder, track, options, deterministicBuffers());
  SessionRun r;
  r.log = logTexts(testing::internal::GetCapturedStderr());
  for (const auto& w : track->written()) r.written.push_back(w.packet);
  return r;
}

class PublisherSession : public testing::Test {
 protected:
  ingest::SessionOptions options_;
};

Bytes payloadOf(const rtp::Packet& p) { return Bytes(p.payload.data(), p.payload.data() + p.payload.size()); }

}  // namespace

std::vector<rtmp::MediaPacket> tenFrames(bool withConfig) {
  std::vector<rtmp::MediaPacket> in = {media(rtmp::kMetadata, {0x02})};
  if (withConfig) in.push_back(decoderConfig());
  in.push_back(media(rtmp::kAacDecoderConfig, {0x12, 0x10}));
  for (int f = 0; f < 10; ++f) {
    in.push_back(frame(f * 33, f % 5 == 0));
    in.push_back(media(rtmp::kAacFrame, {0x21, 0x00}, f * 33));
  }
  return in;
}

// What the fixture's decoder configuration describes, said once per session.
const std::string kFormatLine = "Publisher: H.264 Constrained Baseline 3.0, 642x362, 25 fps";

TEST_F(PublisherSession, PacketizesVideoDropsTheRestAndEndsOnTheReadError) {
  options_.delay = std::chrono::milliseconds(100);
  const auto in = tenFrames(true);
  ScriptedReader reader(in);
  auto encoder = videoStream();
  const auto r = runSession(reader, encoder, options_);

  EXPECT_EQ(r.log, (std::vector<std::string>{"New rtmp-conn created", kFormatLine, "Failed to read packet: EOF",
                                             "jitterLoop done"}));
  EXPECT_EQ(reader.closes, 1);
  // One packet per frame, 2970 RTP ticks apart. 100 ms needs 9000: a frame
  // leaves once the fourth later one is held, so frames 0..5 leave and the
  // last four are dropped at the end.
  ASSERT_EQ(r.written.size(), 6u);
  for (std::size_t f = 0; f < r.written.size(); ++f) {
    SCOPED_TRACE(f);
    const auto& p = r.written[f];
    EXPECT_EQ(p.sequenceNumber, 100 + f);
    EXPECT_EQ(p.timestamp, 90000 + 2970 * f);
    EXPECT_EQ(p.ssrc, 0xCAFEF00Du);
    EXPECT_TRUE(p.marker);
    const Bytes payload = payloadOf(p);
    if (f % 5 == 0) {
      // Key frame: the record's SPS and PPS lead the IDR, all in one STAP-A.
      Bytes expected = {24, 0, static_cast<std::uint8_t>(kSps.size())};
      expected.insert(expected.end(), kSps.begin(), kSps.end());
      expected.insert(expected.end(), {0, static_cast<std::uint8_t>(kPps.size())});
      expected.insert(expected.end(), kPps.begin(), kPps.end());
      expected.insert(expected.end(), {0, 100});
      const Bytes idr = unit(0x65, 100);
      expected.insert(expected.end(), idr.begin(), idr.end());
      EXPECT_EQ(payload, expected);
    } else {
      // A single NAL unit packet viewing the bytes the reader delivered.
      EXPECT_EQ(payload, unit(0x41, 100));
      const auto& data = in[3 + 2 * f].data;
      EXPECT_EQ(p.payload.data(), data.data() + 4);
    }
  }
}

TEST_F(PublisherSession, EachAccessUnitIsOneItemOfPacketsCh) {
  options_.delay = std::chrono::milliseconds(0);
  std::vector<rtmp::MediaPacket> in = {decoderConfig()};
  for (int f = 0; f < 6; ++f) in.push_back(frame(f * 33, f == 0, 3000));  // three FU-A each; SPS+PPS first on the key frame
  ScriptedReader reader(in);
  auto unitSizes = std::make_shared<std::vector<std::size_t>>();
  auto track = std::make_shared<RecordingSender>();
  testing::internal::CaptureStderr();
  auto encoder = videoStream();
  ingest::runPublisherSession(reader, encoder, track, options_,
                                [unitSizes](std::shared_ptr<ingest::WebrtcSender> sender, std::int64_t delay,
                                            std::shared_ptr<ingest::WebrtcSender>, std::vector<std::shared_ptr<ingest::WebrtcSender>>) {
                                  return std::make_unique<ingest::MediaJitterBuffer>(
                                      std::move(sender), delay, std::make_unique<TickPerUnit>(unitSizes));
                                });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(*unitSizes, (std::vector<std::size_t>{4, 3, 3, 3, 3, 3}));
  // Delay 0: each tick writes all but the newest packet, so the newest
  // unit's first packets leave with the one before it.
  const auto written = track->written();
  ASSERT_EQ(written.size(), 18u);
  for (std::size_t i = 0; i < written.size(); ++i) EXPECT_EQ(written[i].packet.sequenceNumber, 100 + i);
}

TEST_F(PublisherSession, KeyFrameBeforeAnyDecoderConfigGoesWithoutParameterSets) {
  options_.delay = std::chrono::milliseconds(0);  // also: the delay is read for each session
  ScriptedReader reader(tenFrames(false));
  auto encoder = videoStream();
  const auto r = runSession(reader, encoder, options_);
  ASSERT_EQ(r.written.size(), 9u);  // delay 0: all but the newest
  EXPECT_EQ(payloadOf(r.written[0]), unit(0x65, 100));
  // Said once, though two key frames came without a configuration.
  EXPECT_EQ(r.log, (std::vector<std::string>{"New rtmp-conn created",
                                             "Warning: the publisher sent a key frame before any decoder "
                                             "configuration: nothing it sends is decodable until the encoder "
                                             "sends one",
                                             "Failed to read packet: EOF", "jitterLoop done"}));
}

TEST_F(PublisherSession, MalformedH264EndsOnlyThisSession) {
  options_.delay = std::chrono::milliseconds(150);
  struct Case {
    std::string name;
    rtmp::MediaPacket bad;
    std::string line;
  } cases[] = {
      {"three bytes", media(rtmp::kH264AccessUnit, {0, 0, 1}, 66), "Failed to decode packet: invalid length"},
      {"length past the end", media(rtmp::kH264AccessUnit, {0, 0, 0, 9, 0x41}, 66),
       "Failed to decode packet: invalid length"},
      {"nothing after the tag header", media(rtmp::kH264AccessUnit, {}, 66, true),
       "Failed to decode packet: no NALUs decoded"},
      {"short decoder config", media(rtmp::kH264DecoderConfig, {0x01, 0x42, 0xC0}),
       "Failed to decode decoder-config: PIOFailed(5)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedReader reader({decoderConfig(), frame(0, true), frame(33, false), c.bad, frame(99, false)});
    auto encoder = videoStream();
    const auto r = runSession(reader, encoder, options_);
    EXPECT_EQ(r.log, (std::vector<std::string>{"New rtmp-conn created", kFormatLine, c.line, "jitterLoop done"}));
    EXPECT_EQ(reader.reads, 4);  // nothing is read after the bad packet
    EXPECT_EQ(reader.closes, 1);
    // Nothing was written (150 ms not reached): both packets give their numbers back.
    EXPECT_EQ(encoder.nextSequenceNumber(), 100);
  }
}

TEST_F(PublisherSession, EndsWhenTheJitterTaskStoppedOnAWriteError) {
  options_.delay = std::chrono::milliseconds(0);
  ScriptedReader reader({});
  std::int64_t t = 0;
  reader.endless = [&] { return frame(t += 33, false); };  // a publisher that never stops
  auto encoder = videoStream();
  const auto r = runSession(reader, encoder, options_, std::make_shared<RecordingSender>(nullptr, /*failOn=*/1));
  EXPECT_EQ(r.log, (std::vector<std::string>{"New rtmp-conn created",
                                             "Failed to send rtp-packte: track closed",
                                             "jitterLoop done"}));
  EXPECT_EQ(reader.closes, 1);
  EXPECT_TRUE(r.written.empty());
}

TEST_F(PublisherSession, NextPublisherContinuesTheSequenceOnTheSharedEncoder) {
  options_.delay = std::chrono::milliseconds(0);
  auto encoder = videoStream();
  ScriptedReader first(tenFrames(true));
  const auto a = runSession(first, encoder, options_);
  ScriptedReader second(tenFrames(true));
  const auto b = runSession(second, encoder, options_);
  ASSERT_EQ(a.written.size(), 9u);
  ASSERT_EQ(b.written.size(), 9u);
  // The first session made ten packets; the tenth was dropped unsent with its
  // buffer, so the second session's first packet takes its number.
  EXPECT_EQ(b.written.front().sequenceNumber, 109);
  // Timestamps follow the new publisher's own clock from the same initial value.
  EXPECT_EQ(b.written.front().timestamp, 90000u);
  EXPECT_EQ(b.written.front().ssrc, a.written.front().ssrc);
}
