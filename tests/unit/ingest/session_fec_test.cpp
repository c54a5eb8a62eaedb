// A publisher session's sound under loss: with in-band FEC in the meeting's
// answer, the fraction lost the audio track's receivers report becomes the
// AAC encoder's expected loss, and the Opus packets carry the frame before
// them; without it, the reports are not asked for. Forwarded Opus stays as
// the encoder made it either way.

#include <gtest/gtest.h>

#include <mutex>
#include <optional>
#include <thread>

#include "../audio/opus_fec.h"
#include "audio/opus_rtp.h"
#include "ingest/publisher_session.h"
#include "pipeline_fakes.h"
#include "rtmp/flv_file.h"

namespace {

using namespace pipelinetest;

// An audio track whose receivers send one REMB and one receiver report of
// `fractionLost` (if any) as soon as a handler is set, from a thread of the
// track's own, as webrtcbin's arrive.
class ReportingTrack final : public ingest::WebrtcSender {
 public:
  explicit ReportingTrack(std::optional<double> fractionLost) : fractionLost_(fractionLost) {}
  base::Status writeRTP(const rtp::Packet& p) override {
    std::lock_guard lock(mu_);
    written_.push_back(p);
    return {};
  }
  void setReceiverFeedbackHandler(std::function<void(const rtp::ReceiverFeedback&)> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
    if (!handler_) return;
    ++handlersSet_;
    std::thread([this] {
      handler_({.rembBps = 300000, .fractionLost = std::nullopt});
      if (fractionLost_) handler_({.rembBps = std::nullopt, .fractionLost = fractionLost_});
    }).join();
  }
  std::vector<rtp::Packet> written() const {
    std::lock_guard lock(mu_);
    return written_;
  }
  int handlersSet() const {
    std::lock_guard lock(mu_);
    return handlersSet_;
  }
  bool handlerLeft() const {
    std::lock_guard lock(mu_);
    return static_cast<bool>(handler_);
  }

 private:
  const std::optional<double> fractionLost_;
  mutable std::mutex mu_;
  std::function<void(const rtp::ReceiverFeedback&)> handler_;
  int handlersSet_ = 0;
  std::vector<rtp::Packet> written_;
};

// The syllables (tests/data/audio/README.md): sound that comes and goes, as
// libopus spends redundancy on.
std::vector<rtmp::MediaPacket> syllables() {
  return rtmp::readFlvFile(std::string(FEEDGATE_TESTDATA "/audio/") + "syllables-48000-mono.flv");
}

// One session of `packets` with sound on; what the audio track got.
std::vector<rtp::Packet> runSession(const std::vector<rtmp::MediaPacket>& packets, bool answerFec,
                                    const std::shared_ptr<ReportingTrack>& track) {
  rtp::Stream video(96, 90000), sound(audio::kOpusPayloadType, audio::kOpusClockRate);
  video.initialize();
  sound.initialize();
  ingest::SessionSound s{sound, track};
  ingest::SessionOptions options;
  options.audioEncoder.inbandFec = answerFec;
  ScriptedReader reader(packets);
  auto buffers = [](std::shared_ptr<ingest::WebrtcSender> v, std::int64_t delay,
                    std::shared_ptr<ingest::WebrtcSender> a, std::vector<std::shared_ptr<ingest::WebrtcSender>>) {
    return std::make_unique<ingest::MediaJitterBuffer>(std::move(v), delay, std::make_unique<TickPerUnit>(),
                                                         std::move(a));
  };
  testing::internal::CaptureStderr();
  ingest::runPublisherSession(reader, video, std::make_shared<RecordingSender>(), options, buffers, &s);
  (void)testing::internal::GetCapturedStderr();
  return track->written();
}

audio::testing::FecProbe probe(const std::vector<rtp::Packet>& packets) {
  std::vector<std::span<const std::uint8_t>> payloads;
  for (const auto& p : packets) payloads.push_back(p.payload.span());
  return audio::testing::probeFec(payloads, 1, 25, 7);
}

struct Case {
  const char* name;
  bool answerFec;
  std::optional<double> reported;
  bool handlerSet;
  bool recovers;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class SessionFec : public ::testing::TestWithParam<Case> {};

TEST_P(SessionFec, TheReportedLossReachesTheEncoder) {
  const Case& c = GetParam();
  auto track = std::make_shared<ReportingTrack>(c.reported);
  const auto written = runSession(syllables(), c.answerFec, track);
  ASSERT_GT(written.size(), 100u);
  EXPECT_EQ(track->handlersSet(), c.handlerSet ? 1 : 0);
  EXPECT_FALSE(track->handlerLeft()) << "the session's handler must go with the session";
  const auto p = probe(written);
  ASSERT_GE(p.probed, 15);
  if (c.recovers)
    EXPECT_GE(p.recovered, p.probed / 2) << p.recovered << " of " << p.probed;
  else
    EXPECT_EQ(p.recovered, 0) << p.recovered << " of " << p.probed;
}

INSTANTIATE_TEST_SUITE_P(
    Table, SessionFec,
    ::testing::Values(Case{"fec_at_the_reported_10_percent", true, 0.10, true, true},
                      Case{"fec_without_reported_loss", true, std::nullopt, true, false},
                      Case{"answer_without_fec", false, 0.10, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(SessionFec, ForwardedOpusStaysAsTheEncoderMadeIt) {
  const auto made = runSession(syllables(), false, std::make_shared<ReportingTrack>(std::nullopt));
  ASSERT_GT(made.size(), 100u);
  std::vector<rtmp::MediaPacket> opus;
  for (std::size_t i = 0; i < made.size(); ++i) {
    rtmp::MediaPacket p;
    p.kind = rtmp::kOpusFrame;
    p.timeNs = static_cast<std::int64_t>(i) * audio::kOpusFrameNs;
    p.data = made[i].payload;
    opus.push_back(p);
  }
  const auto forwarded = runSession(opus, true, std::make_shared<ReportingTrack>(0.10));
  ASSERT_FALSE(forwarded.empty());
  for (std::size_t i = 0; i < forwarded.size(); ++i)
    ASSERT_EQ(forwarded[i].payload.data(), opus[i].data.data()) << "packet " << i << ": the encoder's bytes";
}

}  // namespace
