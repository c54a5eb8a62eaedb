// A session's sound as RTP for the audio track: AAC re-encoded, Opus as it
// is, other formats named once; broken audio costs one line per session.

#include "ingest/session_audio.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "../audio/aac_streams.h"
#include "audio/opus_rtp.h"
#include "pipeline_fakes.h"

namespace {

using audio::testing::AacStream;
using audio::testing::Bytes;
using audio::testing::fromFlv;

constexpr std::int64_t kMs = 1'000'000;

rtp::Stream audioStream() {
  rtp::Stream s(audio::kOpusPayloadType, audio::kOpusClockRate);
  std::uint32_t draws[] = {0xA0D10, 500, 48000};
  int i = 0;
  s.initialize([&] { return draws[i++]; });
  return s;
}

rtmp::MediaPacket media(int kind, Bytes data, std::int64_t timeNs = 0) {
  rtmp::MediaPacket p;
  p.kind = kind;
  p.timeNs = timeNs;
  p.data = base::SharedBytes(std::move(data));
  return p;
}

rtmp::MediaPacket config(const AacStream& s) { return media(rtmp::kAacDecoderConfig, s.config); }

struct Outcome {
  std::vector<ingest::AudioUnit> units;
  std::vector<std::string> log;
};

// The packets through one session's audio, its log lines captured.
Outcome run(const std::vector<rtmp::MediaPacket>& packets) {
  auto stream = audioStream();
  Outcome r;
  testing::internal::CaptureStderr();
  {
    ingest::SessionAudio audio(stream);
    for (const auto& p : packets) audio.handle(p, r.units);
  }
  r.log = pipelinetest::logTexts(testing::internal::GetCapturedStderr());
  return r;
}

// One sequence number and 960 ticks (20 ms) from each packet to the next,
// payload type 111, each payload one 20 ms Opus packet.
void expectContiguousOpus(const std::vector<ingest::AudioUnit>& units) {
  for (std::size_t i = 0; i < units.size(); ++i) {
    const auto& p = units[i].packet;
    ASSERT_EQ(p.payloadType, 111);
    ASSERT_EQ(p.ssrc, 0xA0D10u);
    ASSERT_EQ(opus_packet_get_nb_samples(p.payload.data(), static_cast<opus_int32>(p.payload.size()), 48000), 960);
    if (i == 0) continue;
    const auto& q = units[i - 1].packet;
    ASSERT_EQ(static_cast<std::uint16_t>(p.sequenceNumber - q.sequenceNumber), 1) << i;
    ASSERT_EQ(p.timestamp - q.timestamp, 960u) << i;
    ASSERT_EQ(units[i].timeNs - units[i - 1].timeNs, 20 * kMs) << i;
  }
}

TEST(SessionAudio, AacBecomesContiguousOpusRtpWithoutALine) {
  const AacStream s = fromFlv("tone-44100-stereo.flv");
  std::vector<rtmp::MediaPacket> packets = {config(s)};
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    // Encoders repeat the config (GStreamer does): the same one changes nothing.
    if (i == 10) packets.push_back(config(s));
    packets.push_back(s.frames[i]);
  }
  const Outcome r = run(packets);
  EXPECT_TRUE(r.log.empty()) << r.log.front();
  ASSERT_GE(r.units.size(), 45u);  // 1 s at 44.1 kHz, less the last partial packet
  expectContiguousOpus(r.units);
  EXPECT_EQ(r.units.front().packet.sequenceNumber, 500);
}

TEST(SessionAudio, CorruptAacIsSkippedWithOneLine) {
  const AacStream s = fromFlv("tone-48000-stereo.flv");
  std::vector<rtmp::MediaPacket> packets = {config(s)};
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    if (i == 10 || i == 20 || i == 30)
      packets.push_back(media(rtmp::kAacFrame, {0x01, 0x02, 0x03}, s.frames[i].timeNs));
    else
      packets.push_back(s.frames[i]);
  }
  const Outcome r = run(packets);
  ASSERT_EQ(r.log.size(), 1u);
  EXPECT_EQ(r.log[0].rfind("Skipping a corrupt AAC frame: ", 0), 0u) << r.log[0];
  EXPECT_NE(r.log[0].find("later ones in this session are skipped without a line"), std::string::npos);
  // Silence holds the skipped frames' places, so the packets stay contiguous.
  expectContiguousOpus(r.units);
  EXPECT_GE(r.units.size(), 45u);
}

TEST(SessionAudio, AacWithoutAUsableConfigIsNamedOnce) {
  const AacStream s = fromFlv("tone-48000-stereo.flv");
  {
    const Outcome r = run({s.frames[0], s.frames[1], s.frames[2]});
    EXPECT_EQ(r.log, std::vector<std::string>{"AAC frames before a decoder config are not forwarded"});
    EXPECT_TRUE(r.units.empty());
  }
  {
    const Outcome r = run({media(rtmp::kAacDecoderConfig, {0xFF, 0xFF}), s.frames[0], s.frames[1],
                       media(rtmp::kAacDecoderConfig, {0x17, 0x90}), s.frames[2]});
    EXPECT_EQ(r.log, std::vector<std::string>{
                         "AAC decoder config not usable, its audio is not forwarded: invalid AudioSpecificConfig"});
    EXPECT_TRUE(r.units.empty());
  }
}

TEST(SessionAudio, OtherFormatsAreNamedOncePerSession) {
  std::vector<rtmp::MediaPacket> packets;
  for (int i = 0; i < 5; ++i) packets.push_back(media(rtmp::kOtherAudio, {0x2F, 0xFF, 0xFB}, i * 26 * kMs));
  for (int i = 0; i < 3; ++i) packets.push_back(media(rtmp::kOtherAudio, {0xB6, 0x00}, i * 20 * kMs));
  packets.push_back(media(rtmp::kOtherAudio, {0x72, 0x00}));
  packets.push_back(media(rtmp::kMetadata, {0x02}));
  const Outcome r = run(packets);
  EXPECT_EQ(r.log, (std::vector<std::string>{"Audio format MP3 is not forwarded", "Audio format Speex is not forwarded",
                                             "Audio format G.711 A-law is not forwarded"}));
  EXPECT_TRUE(r.units.empty());
  // The next session names them again.
  EXPECT_EQ(run({packets[0]}).log, std::vector<std::string>{"Audio format MP3 is not forwarded"});
}

// Opus from the encoder (enhanced RTMP) goes out as it came: the packets
// here are real ones, made by the transcoder from the tone.
TEST(SessionAudio, OpusIsForwardedAsItIs) {
  const AacStream s = fromFlv("tone-48000-stereo.flv");
  std::vector<rtmp::MediaPacket> aac = {config(s)};
  aac.insert(aac.end(), s.frames.begin(), s.frames.end());
  const Outcome made = run(aac);
  ASSERT_GE(made.units.size(), 20u);

  std::vector<rtmp::MediaPacket> opus;
  for (std::size_t i = 0; i < 20; ++i) {
    rtmp::MediaPacket p;
    p.kind = rtmp::kOpusFrame;
    p.timeNs = static_cast<std::int64_t>(i) * 20 * kMs;
    p.data = made.units[i].packet.payload;
    opus.push_back(p);
    if (i == 5 || i == 6) opus.push_back(media(rtmp::kOpusFrame, {0xFF, 0x00}, p.timeNs));  // code 3, no frames
  }
  const Outcome r = run(opus);
  EXPECT_EQ(r.log, std::vector<std::string>{
                       "Skipping an invalid Opus frame (later ones in this session are skipped without a line)"});
  ASSERT_EQ(r.units.size(), 20u);
  expectContiguousOpus(r.units);
  for (std::size_t i = 0; i < 20; ++i) {
    EXPECT_EQ(r.units[i].packet.payload.data(), opus[i < 6 ? i : i < 7 ? i + 1 : i + 2].data.data())
        << "the encoder's bytes, not a copy";
    EXPECT_EQ(r.units[i].timeNs, static_cast<std::int64_t>(i) * 20 * kMs);
  }
  EXPECT_EQ(r.units[0].packet.timestamp, 48000u);  // time 0 is the initial timestamp
}

}  // namespace
