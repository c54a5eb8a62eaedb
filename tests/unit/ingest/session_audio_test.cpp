// A session's sound as RTP for the audio track: AAC re-encoded, Opus as it
// is, other formats named once; broken audio costs one line per session.

#include "ingest/session_audio.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include "../audio/aac_streams.h"
#include "audio/opus_packet.h"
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

// The packets through one session's audio, its log lines captured; they
// arrive `everyMs` apart on the wall clock (0: all at once).
Outcome run(const std::vector<rtmp::MediaPacket>& packets, std::int64_t everyMs = 0) {
  auto stream = audioStream();
  Outcome r;
  const auto start = base::Clock::now();
  testing::internal::CaptureStderr();
  {
    ingest::SessionAudio audio(stream);
    for (std::size_t i = 0; i < packets.size(); ++i)
      audio.handle(packets[i], r.units, start + std::chrono::milliseconds(everyMs * static_cast<std::int64_t>(i)));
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

// The same Opus frame as a code-3 packet (one frame, CBR) padded out to
// `size` bytes: still well formed, only longer.
base::SharedBytes paddedTo(const base::SharedBytes& packet, std::size_t size) {
  const std::size_t frame = packet.size() - 1;
  std::size_t padding = size - 3 - frame;
  while (2 + padding / 254 + 1 + frame + padding > size) --padding;
  Bytes out = {static_cast<std::uint8_t>(packet.data()[0] | 0x03), 0x41};
  out.insert(out.end(), padding / 254, 255);
  out.push_back(static_cast<std::uint8_t>(padding % 254));
  out.insert(out.end(), packet.data() + 1, packet.data() + packet.size());
  out.resize(size, 0);
  return base::SharedBytes(std::move(out));
}

// A well-formed Opus packet longer than one RTP packet carries is skipped
// (webrtcbin cannot send it whole: at 1 MiB its write fails and ends the
// session, at 4000 bytes the viewer's media stops); the rest of the stream
// goes on, with one line for the session.
TEST(SessionAudio, AnOpusPacketOverTheRtpBoundIsSkippedWithOneLine) {
  const AacStream s = fromFlv("tone-48000-stereo.flv");
  std::vector<rtmp::MediaPacket> aac = {config(s)};
  aac.insert(aac.end(), s.frames.begin(), s.frames.end());
  const Outcome made = run(aac);
  ASSERT_GE(made.units.size(), 20u);

  struct Case {
    std::size_t size;
    bool forwarded;
  };
  for (const Case c : {Case{audio::kMaxOpusRtpPayload, true}, Case{audio::kMaxOpusRtpPayload + 1, false},
                       Case{4000, false}, Case{1 << 20, false}}) {
    SCOPED_TRACE(c.size);
    std::vector<rtmp::MediaPacket> opus;
    for (std::size_t i = 0; i < 20; ++i) {
      rtmp::MediaPacket p;
      p.kind = rtmp::kOpusFrame;
      p.timeNs = static_cast<std::int64_t>(i) * 20 * kMs;
      p.data = i == 5 || i == 9 ? paddedTo(made.units[i].packet.payload, c.size) : made.units[i].packet.payload;
      ASSERT_EQ(audio::opusPacketSamples(p.data.span()), 960);
      opus.push_back(p);
    }
    const Outcome r = run(opus);
    if (c.forwarded) {
      EXPECT_TRUE(r.log.empty()) << r.log.front();
      EXPECT_EQ(r.units.size(), 20u);
      continue;
    }
    EXPECT_EQ(r.log, std::vector<std::string>{"Skipping an Opus packet of " + std::to_string(c.size) +
                                              " bytes: one RTP packet carries at most 1300 (20 ms frames "
                                              "always fit; later ones in this session are skipped without "
                                              "a line)"});
    ASSERT_EQ(r.units.size(), 18u);
    for (const auto& u : r.units) EXPECT_LE(u.packet.payload.size(), audio::kMaxOpusRtpPayload);
    EXPECT_EQ(r.units[5].timeNs, 6 * 20 * kMs) << "the next packet follows at its own time";
  }
}

// Real AAC frames stamped 990 ms apart, 200 a second: before, each was
// decoded, its gap filled with silence and all of it encoded, about 49 Opus
// packets a frame. Now what runs more than 5 s ahead of real time is dropped
// with one line, and a frame costs no silence.
TEST(SessionAudio, AacFasterThanRealTimeIsCutBackWithOneLine) {
  const AacStream s = fromFlv("tone-48000-stereo.flv");
  std::vector<rtmp::MediaPacket> packets = {config(s)};
  constexpr std::int64_t kFrames = 400;  // 2 s at 200 a second
  for (std::int64_t i = 0; i < kFrames; ++i) {
    auto p = s.frames[static_cast<std::size_t>(i) % s.frames.size()];
    p.timeNs = i * 990 * kMs;
    packets.push_back(p);
  }
  const Outcome r = run(packets, 5);
  EXPECT_EQ(r.log, std::vector<std::string>{"Audio runs ahead of real time: dropping frames more than 5 s ahead "
                                            "(later ones in this session are dropped without a line)"});
  // 2 s of wall clock and the 5 s ahead: 8 frames, each 20 ms of sound
  // and at most one packet that ends the timeline before it.
  EXPECT_LE(r.units.size(), 2 * 8u);
  EXPECT_GE(r.units.size(), 7u);
  EXPECT_LE(r.units.back().timeNs - r.units.front().timeNs, (2000 + 5000) * kMs);
}

}  // namespace
