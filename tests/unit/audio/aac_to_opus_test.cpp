// AAC from real encoders re-encoded as Opus, checked by decoding the Opus
// back with libopus and measuring the tone: its level, its pitch, and that
// the packets keep their place on the publisher's clock.

#include "audio/aac_to_opus.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <cmath>
#include <functional>

#include "aac_streams.h"
#include "audio/opus_packet.h"
#include "opus_fec.h"
#include "tone_analysis.h"

namespace audio::testing {
namespace {

constexpr std::int64_t kMs = 1'000'000;

struct Transcoded {
  std::vector<OpusFrame> frames;
  std::vector<std::string> errors;
  AacToOpusStats stats;
  std::int64_t lookaheadNs = 0;
};

// `edit` may change a frame's bytes or time, or drop it (returns false).
using FrameEdit = std::function<bool(std::size_t index, Bytes& data, std::int64_t& timeNs)>;

Transcoded transcode(const AacStream& s, const FrameEdit& edit = {}, const AacToOpusOptions& options = {},
                     const ExpectedLoss* expectedLoss = nullptr) {
  Transcoded t;
  auto tc = AacToOpus::create(s.config, options, expectedLoss);
  if (!tc) {
    ADD_FAILURE() << tc.error().message();
    return t;
  }
  for (std::size_t i = 0; i < s.frames.size(); ++i) {
    Bytes data(s.frames[i].data.data(), s.frames[i].data.data() + s.frames[i].data.size());
    std::int64_t timeNs = s.frames[i].timeNs;
    if (edit && !edit(i, data, timeNs)) continue;
    if (auto st = (*tc)->push(data, timeNs, t.frames); !st) t.errors.push_back(st.error().message());
  }
  t.stats = (*tc)->stats();
  t.lookaheadNs = std::int64_t{(*tc)->lookahead()} * 1'000'000'000 / kOpusSampleRate;
  return t;
}

// Packet i starts 20 ms after packet i-1, from `firstNs` on.
void expectContiguous(const std::vector<OpusFrame>& frames, std::int64_t firstNs, std::size_t from = 0) {
  for (std::size_t i = from; i < frames.size(); ++i)
    ASSERT_EQ(frames[i].timeNs, firstNs + static_cast<std::int64_t>(i - from) * kOpusFrameNs) << "packet " << i;
}

struct Tone {
  double hz;
  double rms;
};

struct Case {
  std::string name;
  std::function<AacStream()> load;
  int sampleRate;
  std::vector<Tone> tones;  // one per channel
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AacToOpusTone : public ::testing::TestWithParam<Case> {};

TEST_P(AacToOpusTone, DecodesToTheSourceTone) {
  const Case& c = GetParam();
  const AacStream s = c.load();
  ASSERT_FALSE(s.config.empty());
  ASSERT_GT(s.frames.size(), 40u);
  const int channels = static_cast<int>(c.tones.size());
  const Transcoded t = transcode(s);
  EXPECT_TRUE(t.errors.empty()) << t.errors.front();
  EXPECT_EQ(t.stats.sampleRate, c.sampleRate);
  EXPECT_EQ(t.stats.channels, channels);
  EXPECT_EQ(t.stats.framesSkipped, 0);
  EXPECT_EQ(t.stats.silenceSamples, 0);
  EXPECT_EQ(t.stats.droppedSamples, 0);

  // Every source sample is in a packet but the last partial 20 ms.
  const std::int64_t sourceSamples = static_cast<std::int64_t>(s.frames.size()) * 1024 * kOpusSampleRate / c.sampleRate;
  EXPECT_NEAR(static_cast<double>(t.frames.size()), static_cast<double>(sourceSamples / kOpusFrameSamples), 1.0);
  for (const auto& f : t.frames) {
    ASSERT_EQ(opusPacketSamples(f.packet.span()), kOpusFrameSamples);
    ASSERT_EQ(opus_packet_get_nb_channels(f.packet.data()), channels);
  }
  // The first packet is heard when the first AAC frame is.
  expectContiguous(t.frames, s.frames.front().timeNs - t.lookaheadNs);

  const auto pcm = decodeOpus(t.frames, channels);
  // Past the codecs' start-up and before the last packets.
  const std::size_t from = kOpusSampleRate / 5, to = pcm[0].size() - kOpusSampleRate / 10;
  ASSERT_GT(to, from + kOpusSampleRate / 2);
  for (int ch = 0; ch < channels; ++ch) {
    SCOPED_TRACE("channel " + std::to_string(ch));
    EXPECT_NEAR(toneHz(pcm[ch], from, to), c.tones[ch].hz, c.tones[ch].hz * 0.002);
    EXPECT_NEAR(20 * std::log10(rms(pcm[ch], from, to) / c.tones[ch].rms), 0.0, 0.5);  // dB
  }
}

const double kSqrtHalf = std::sqrt(0.5);

INSTANTIATE_TEST_SUITE_P(
    RecordedAndMade, AacToOpusTone,
    ::testing::Values(
        // The encoders' own AAC at 48 kHz: OBS stereo, ffmpeg and GStreamer mono.
        Case{"obs", [] { return fromCapture("obs"); }, 48000, {{440, kSqrtHalf / 8}, {440, kSqrtHalf / 8}}},
        Case{"ffmpeg", [] { return fromCapture("ffmpeg"); }, 48000, {{440, kSqrtHalf / 8}}},
        Case{"gst_rtmp2sink", [] { return fromCapture("gst-rtmp2sink"); }, 48000, {{440, kSqrtHalf * 0.8}}},
        // Resampled from 44.1 kHz; stereo with a different tone per side, so
        // the channels are seen to keep their order.
        Case{"mono_44100", [] { return fromFlv("tone-44100-mono.flv"); }, 44100, {{440, kSqrtHalf / 2}}},
        Case{"stereo_44100", [] { return fromFlv("tone-44100-stereo.flv"); }, 44100,
             {{440, kSqrtHalf / 2}, {660, kSqrtHalf / 4}}},
        Case{"stereo_48000", [] { return fromFlv("tone-48000-stereo.flv"); }, 48000,
             {{440, kSqrtHalf / 2}, {660, kSqrtHalf / 4}}}),
    [](const auto& info) { return info.param.name; });

TEST(AacToOpus, RejectsConfigsTheDecoderCannotUse) {
  for (const Bytes& asc : {Bytes{}, Bytes{0x00}, Bytes{0xFF, 0xFF}, Bytes{0x17, 0x90}}) {
    auto t = AacToOpus::create(asc);
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().message(), "invalid AudioSpecificConfig");
  }
}

// The best normalised correlation of b against a over [from, to), with b
// shifted by up to one millisecond either way: RTMP's timestamps count whole
// milliseconds, so a frame after a break can only be placed that closely.
double correlationWithin1ms(const std::vector<float>& a, const std::vector<float>& b, std::size_t from,
                            std::size_t to) {
  double best = -1;
  for (int lag = -48; lag <= 48; ++lag) {
    double ab = 0, aa = 0, bb = 0;
    for (std::size_t i = from; i < to; ++i) {
      const double x = a[i], y = b[i + lag];
      ab += x * y;
      aa += x * x;
      bb += y * y;
    }
    best = std::max(best, ab / std::sqrt(aa * bb));
  }
  return best;
}

// Breaks in the source's timeline: each case edits the frames from index 20
// on and says what the transcoder must make of it.
struct TimelineCase {
  std::string name;
  FrameEdit edit;
  std::int64_t silence;  // 48 kHz samples put in (±1 ms)
  std::int64_t dropped;  // 48 kHz samples cut (±1 ms)
  std::size_t skipped;   // frames reported corrupt
  // Whether the tone after the break is where it would have been without it.
  bool inPlace;
};

void PrintTo(const TimelineCase& c, std::ostream* os) { *os << c.name; }

class AacToOpusTimeline : public ::testing::TestWithParam<TimelineCase> {};

TEST_P(AacToOpusTimeline, KeepsTheSoundInPlace) {
  const TimelineCase& c = GetParam();
  const AacStream s = fromFlv("tone-48000-stereo.flv");
  const Transcoded plain = transcode(s);
  const Transcoded t = transcode(s, c.edit);

  ASSERT_EQ(t.errors.size(), c.skipped);
  for (const auto& e : t.errors) EXPECT_EQ(e.rfind("corrupt AAC frame: ", 0), 0u) << e;
  EXPECT_EQ(t.stats.framesSkipped, static_cast<std::int64_t>(c.skipped));
  EXPECT_NEAR(static_cast<double>(t.stats.silenceSamples), static_cast<double>(c.silence), 48);
  EXPECT_NEAR(static_cast<double>(t.stats.droppedSamples), static_cast<double>(c.dropped), 48);

  if (!c.inPlace) return;
  // Same packet times as without the break, and the same tone in them.
  ASSERT_NEAR(static_cast<double>(t.frames.size()), static_cast<double>(plain.frames.size()), 1.0);
  expectContiguous(t.frames, plain.frames.front().timeNs);
  const auto a = decodeOpus(plain.frames, 2), b = decodeOpus(t.frames, 2);
  const std::size_t from = kOpusSampleRate * 3 / 4, to = std::min(a[0].size(), b[0].size()) - 4800;
  EXPECT_GT(correlationWithin1ms(a[0], b[0], from, to), 0.95);
  EXPECT_GT(correlationWithin1ms(a[1], b[1], from, to), 0.95);
}

constexpr std::size_t kBreak = 20;
constexpr std::int64_t kAacFrame = 1024;  // samples, at 48 kHz here

INSTANTIATE_TEST_SUITE_P(
    Breaks, AacToOpusTimeline,
    ::testing::Values(
        // RTMP's whole milliseconds and live encoders' stamping jitter: no change.
        TimelineCase{"jitter_3ms",
                     [](std::size_t i, Bytes&, std::int64_t& t) {
                       t += (i % 3 == 1 ? 3 : i % 3 == 2 ? -3 : 0) * kMs;
                       return true;
                     },
                     0, 0, 0, true},
        // A frame the decoder rejects is skipped once; silence holds its place.
        TimelineCase{"corrupt_frame",
                     [](std::size_t i, Bytes& d, std::int64_t&) {
                       if (i == kBreak)
                         for (std::size_t k = 0; k < d.size(); k += 2) d[k] ^= 0x5A;
                       return true;
                     },
                     kAacFrame, 0, 1, true},
        TimelineCase{"truncated_frame",
                     [](std::size_t i, Bytes& d, std::int64_t&) {
                       if (i == kBreak) d.resize(3);
                       return true;
                     },
                     kAacFrame, 0, 1, true},
        TimelineCase{"empty_frame",
                     [](std::size_t i, Bytes& d, std::int64_t&) {
                       if (i == kBreak) d.clear();
                       return true;
                     },
                     kAacFrame, 0, 1, true},
        // Five frames never arrived.
        TimelineCase{"gap_5_frames", [](std::size_t i, Bytes&, std::int64_t&) { return i < kBreak || i >= kBreak + 5; },
                     5 * kAacFrame, 0, 0, true},
        // A gap longer than a few frames is not filled: a new timeline
        // starts after it, as at a jump.
        TimelineCase{"gap_half_a_second",
                     [](std::size_t i, Bytes&, std::int64_t& t) {
                       if (i >= kBreak) t += 500 * kMs;
                       return true;
                     },
                     0, 0, 0, false},
        // Frames 21 or 22 ms apart stamped 990 ms apart (just short of a
        // jump): each starts a timeline of its own, none costs most of a
        // second of encoded silence.
        TimelineCase{"stamped_990ms_apart",
                     [](std::size_t i, Bytes&, std::int64_t& t) {
                       if (i >= kBreak) t += static_cast<std::int64_t>(i - kBreak) * 969 * kMs;
                       return true;
                     },
                     0, 0, 0, false},
        // The stream's time steps back 50 ms: the overlap is cut.
        TimelineCase{"overlap_50ms",
                     [](std::size_t i, Bytes&, std::int64_t& t) {
                       if (i >= kBreak) t -= 50 * kMs;
                       return true;
                     },
                     0, 2400, 0, false},
        // A jump of ten seconds is a new timeline, neither filled nor cut.
        TimelineCase{"jump_10s",
                     [](std::size_t i, Bytes&, std::int64_t& t) {
                       if (i >= kBreak) t += 10'000 * kMs;
                       return true;
                     },
                     0, 0, 0, false}),
    [](const auto& info) { return info.param.name; });

// A frame of nothing but the closing element decodes to no samples and no
// error. Before the first frame with sound there is no encoder yet to
// give those no samples to.
TEST(AacToOpus, FramesWithoutSoundBeforeTheFirstSoundGiveNothing) {
  const AacStream s = fromFlv("tone-48000-stereo.flv");
  constexpr std::size_t kSilent = 3;
  const Transcoded t = transcode(s, [](std::size_t i, Bytes& d, std::int64_t&) {
    if (i < kSilent) d = {0xE0};  // ID_END
    return true;
  });
  EXPECT_TRUE(t.errors.empty());
  EXPECT_EQ(t.stats.framesSkipped, 0);
  ASSERT_GT(t.frames.size(), 10u);
  // The timeline starts at the first frame with sound.
  expectContiguous(t.frames, s.frames[kSilent].timeNs - t.lookaheadNs);
}

TEST(AacToOpus, ANewTimelineStartsAtTheJump) {
  const AacStream s = fromFlv("tone-48000-stereo.flv");
  const std::int64_t jump = 10'000 * kMs;
  const Transcoded t = transcode(s, [&](std::size_t i, Bytes&, std::int64_t& time) {
    if (i >= kBreak) time += jump;
    return true;
  });
  // The packets of the old timeline end with the pending samples padded out;
  // the new one starts at the jumped frame.
  const std::size_t before = (kBreak * kAacFrame + kOpusFrameSamples - 1) / kOpusFrameSamples;
  ASSERT_GT(t.frames.size(), before + 10);
  expectContiguous(std::vector<OpusFrame>(t.frames.begin(), t.frames.begin() + before),
                   s.frames.front().timeNs - t.lookaheadNs);
  expectContiguous(t.frames, s.frames[kBreak].timeNs + jump - t.lookaheadNs, before);
}

}  // namespace
}  // namespace audio::testing

namespace audio::testing {
namespace {

// In-band FEC as the meeting's answer asks for it, at the loss the viewers
// report: libopus says what it was set to, and the packets carry the frame
// before them where they should.
struct FecCase {
  std::string name;
  bool inbandFec;
  std::vector<double> reports;  // fraction lost, before the first frame
  int expectedLossPercent;      // as libopus reports it
  bool recovers;                // a lost frame comes back from the next packet
};

void PrintTo(const FecCase& c, std::ostream* os) { *os << c.name; }

class AacToOpusFec : public ::testing::TestWithParam<std::tuple<FecCase, std::string>> {};

TEST_P(AacToOpusFec, FollowsTheAnswerAndTheReportedLoss) {
  const auto& [c, capture] = GetParam();
  const AacStream s = fromFlv(capture);
  ASSERT_GT(s.frames.size(), 100u);
  ExpectedLoss loss;
  for (double r : c.reports) loss.report(r);
  const Transcoded t = transcode(s, {}, AacToOpusOptions{.inbandFec = c.inbandFec}, &loss);
  ASSERT_TRUE(t.errors.empty()) << t.errors.front();
  EXPECT_EQ(t.stats.inbandFec, c.inbandFec ? 1 : 0);
  EXPECT_EQ(t.stats.expectedLossPercent, c.expectedLossPercent);

  std::vector<std::span<const std::uint8_t>> packets;
  for (const auto& f : t.frames) packets.push_back(f.packet.span());
  // Past the encoder's start-up, a frame in every seven.
  const FecProbe probe = probeFec(packets, t.stats.channels, 25, 7);
  ASSERT_GE(probe.probed, 15);
  if (c.recovers)
    EXPECT_GE(probe.recovered, probe.probed / 2) << probe.recovered << " of " << probe.probed;
  else
    EXPECT_EQ(probe.recovered, 0) << probe.recovered << " of " << probe.probed;
}

INSTANTIATE_TEST_SUITE_P(
    Table, AacToOpusFec,
    ::testing::Combine(
        ::testing::Values(FecCase{"off_whatever_the_loss", false, {0.20}, 0, false},
                          // libopus spends nothing on redundancy until loss is expected.
                          FecCase{"on_without_loss", true, {}, 0, false},
                          FecCase{"on_at_10_percent", true, {0.10}, 10, true},
                          FecCase{"on_bounded", true, {0.05, 0.60}, kMaxExpectedLossPercent, true}),
        // Sound that comes and goes as speech does: over a steady tone
        // libopus's voice detection soon finds nothing worth redundancy.
        ::testing::Values(std::string("syllables-48000-mono.flv"), std::string("syllables-48000-stereo.flv"))),
    [](const auto& info) {
      const std::string& file = std::get<1>(info.param);
      return std::get<0>(info.param).name + (file.find("mono") != std::string::npos ? "_mono" : "_stereo");
    });

TEST(AacToOpus, TakesALaterReportBeforeTheNextPacket) {
  const AacStream s = fromCapture("ffmpeg");
  ASSERT_GT(s.frames.size(), 100u);
  ExpectedLoss loss;
  auto tc = AacToOpus::create(s.config, AacToOpusOptions{.inbandFec = true}, &loss);
  ASSERT_TRUE(tc);
  std::vector<OpusFrame> out;
  std::size_t i = 0;
  for (; i < 50; ++i) ASSERT_TRUE((*tc)->push(s.frames[i].data.span(), s.frames[i].timeNs, out));
  EXPECT_EQ((*tc)->stats().expectedLossPercent, 0);
  loss.report(0.12);
  out.clear();
  for (; out.empty(); ++i) ASSERT_TRUE((*tc)->push(s.frames[i].data.span(), s.frames[i].timeNs, out));
  EXPECT_EQ((*tc)->stats().expectedLossPercent, 12);
}

}  // namespace
}  // namespace audio::testing
