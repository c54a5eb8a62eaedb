// Key frames on request while forwarding: a picture-loss request mid-GOP on
// a real ffmpeg feed without B-frames (the recorded RTMP session, a key frame
// every 30 units), through the real decoder and encoder, out as RTP, decoded
// again as a viewer would. Then the same stretch held open while the
// viewers report a path narrower than the feed.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "../h264/rtp_depacketizer.h"
#include "av/av_ptr.h"
#include "base/cancel.h"
#include "h264/avcc.h"
#include "h264/sps.h"
#include "ingest/publisher_session.h"
#include "pipeline_fakes.h"
#include "session_fixtures.h"
#include "rtmp/memory_transport.h"
#include "rtmp/server_conn.h"

using namespace pipelinetest;

namespace {
constexpr int kRequestAt = 40;  // between the key frames at 30 and 60
constexpr int kNextKeyFrame = 60;



class KeyFrameCounts final : public ingest::SessionObserver {
 public:
  void publisherRefused() override {}
  void sessionStarted() override {}
  void sessionEnded() override {}
  void accessUnit(std::size_t, bool, std::optional<std::int64_t>) override {}
  void pictureSize(std::uint32_t, std::uint32_t) override {}
  void jitterBuffer(std::uint64_t, std::int64_t) override {}
  void rtpSent(std::size_t, std::uint64_t) override {}
  void keyFramesOnRequest(std::uint64_t madeNow, std::uint64_t coalescedNow) override {
    made += madeNow;
    coalesced += coalescedNow;
  }
  void bandwidthEstimate(std::int64_t bps) override {
    std::lock_guard lock(mu);
    estimates.push_back(bps);
  }
  void videoOutput(const ingest::VideoOutput& out) override {
    std::lock_guard lock(mu);
    outputs.push_back(out);
  }
  std::mutex mu;
  std::vector<std::int64_t> estimates;
  std::vector<ingest::VideoOutput> outputs;
  std::atomic<std::uint64_t> made{0};
  std::atomic<std::uint64_t> coalesced{0};
};

// The real transcoder, reporting the decoding time of each unit it is done with.
class ReportingTranscoder final : public video::Transcoder {
 public:
  ReportingTranscoder(std::unique_ptr<video::Transcoder> inner, base::Channel<std::int64_t>& done)
      : inner_(std::move(inner)), done_(done) {}
  base::Status configure(std::span<const std::uint8_t> c) override { return inner_->configure(c); }
  base::Status transcode(const video::AccessUnit& au, bool now, std::vector<video::EncodedAccessUnit>& out) override {
    auto st = inner_->transcode(au, now, out);
    done_.push(au.dtsNs);
    return st;
  }
  base::Status flush(std::vector<video::EncodedAccessUnit>& out) override { return inner_->flush(out); }
  void setTarget(const video::EncodeTarget& target) override { inner_->setTarget(target); }

 private:
  std::unique_ptr<video::Transcoder> inner_;
  base::Channel<std::int64_t>& done_;
};

// Serves the capture; `beforeUnit(i)` runs before video unit i is handed
// on (a receiver's request or report). Before each unit `decoding(i)` names,
// it waits until the decoder is done with the previous one, as on a machine
// that decodes faster than real time.
class PacedReader final : public rtmp::PacketReader {
 public:
  PacedReader(std::vector<rtmp::MediaPacket> packets, base::Channel<std::int64_t>& done,
              std::function<void(int)> beforeUnit, std::function<bool(int)> decoding)
      : packets_(std::move(packets)), done_(done), beforeUnit_(std::move(beforeUnit)), decoding_(std::move(decoding)) {}
  base::Result<rtmp::MediaPacket> readPacket() override {
    if (at_ >= packets_.size()) return base::fail("EOF");
    const rtmp::MediaPacket& p = packets_[at_++];
    if (p.kind != rtmp::kH264AccessUnit) return p;
    const int i = videoUnits_++;
    beforeUnit_(i);
    if (paced_ && decoding_(i) && previousNs_) {
      // Bounded: with no decoder at all the test fails on what was sent.
      const auto giveUp = base::Clock::now() + std::chrono::seconds(5);
      while (doneNs_ < *previousNs_) {
        auto d = done_.pop(base::CancelToken(), giveUp);
        if (!d.value) {
          paced_ = false;
          break;
        }
        doneNs_ = *d.value;
      }
    }
    previousNs_ = p.timeNs;
    return p;
  }
  void close() override {}

 private:
  std::vector<rtmp::MediaPacket> packets_;
  base::Channel<std::int64_t>& done_;
  const std::function<void(int)> beforeUnit_;
  const std::function<bool(int)> decoding_;
  bool paced_ = true;
  std::size_t at_ = 0;
  int videoUnits_ = 0;
  std::optional<std::int64_t> previousNs_;
  std::int64_t doneNs_ = -1;
};


// A viewer's decoder: every access unit in, the pictures out; `errors` counts
// what it refused.

double meanDifference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(int(a[i]) - int(b[i]));
  return sum / static_cast<double>(a.size());
}

bool hasType(const h264test::AccessUnit& au, int type) {
  for (const auto& u : au.units)
    if (!u.empty() && (u[0] & 0x1F) == type) return true;
  return false;
}

struct Outcome {
  std::vector<h264test::AccessUnit> sent;
  std::uint64_t made = 0;
  std::uint64_t coalesced = 0;
};

Outcome run(const std::vector<rtmp::MediaPacket>& packets, video::ReencodeMode mode, bool warm, int requests) {
  base::Channel<std::int64_t> done(4096);
  ingest::SessionOptions options;
  options.videoReencode = mode;
  options.delay = std::chrono::milliseconds(0);
  options.keyFrames.warmDecoder = warm;
  options.keyFrames.newTranscoder = [&]() -> base::Result<std::unique_ptr<video::Transcoder>> {
    auto t = video::newH264Transcoder();
    if (!t) return tl::unexpected(t.error());
    return std::unique_ptr<video::Transcoder>(std::make_unique<ReportingTranscoder>(std::move(*t), done));
  };
  auto track = std::make_shared<RequestingTrack>();
  // A receiver asks for a key frame `requests` times just before unit
  // kRequestAt; the decoder has every unit with a warm one, those from the
  // request to the next key frame otherwise (none under never).
  const bool decoder = mode == video::ReencodeMode::Auto;
  PacedReader reader(
      packets, done,
      [&](int i) {
        if (i == kRequestAt)
          for (int r = 0; r < requests; ++r) track->requestKeyFrame();
      },
      [=](int i) { return decoder && (warm ? i > 0 : i > kRequestAt && i < kNextKeyFrame); });
  rtp::Stream stream(h264::kPayloadType, h264::kClockRate);
  std::uint32_t draws[] = {0xCAFEF00D, 100, 90000};
  int i = 0;
  stream.initialize([&] { return draws[i++]; });
  KeyFrameCounts counts;
  ingest::runPublisherSession(
      reader, stream, track, options,
      [](std::shared_ptr<ingest::WebrtcSender> s, std::int64_t d, std::shared_ptr<ingest::WebrtcSender> audio, std::vector<std::shared_ptr<ingest::WebrtcSender>>) {
        return std::make_unique<ingest::MediaJitterBuffer>(std::move(s), d, std::make_unique<TickPerUnit>(),
                                                           std::move(audio));
      },
      nullptr, &counts);
  // Whole access units: the jitter buffer may have let the first packets of
  // the newest one go before the session ended.
  auto written = track->written();
  while (!written.empty() && !written.back().marker) written.pop_back();
  return {h264test::depacketize(written), counts.made.load(), counts.coalesced.load()};
}

struct Case {
  std::string name;
  video::ReencodeMode mode;
  bool warm;
  int requests;
  int firstReencoded;  // -1: none
};

class KeyFrameOnRequest : public testing::TestWithParam<Case> {};

TEST_P(KeyFrameOnRequest, SplicedIntoTheForwardedFeedAndBackAtTheEncodersKeyFrame) {
  const Case& c = GetParam();
  const auto packets = capturePackets("ffmpeg.bin");
  std::vector<const rtmp::MediaPacket*> source;
  for (const auto& p : packets)
    if (p.kind == rtmp::kH264AccessUnit) source.push_back(&p);
  ASSERT_EQ(source.size(), 120u);
  ASSERT_TRUE(source[30]->keyFrame && source[kNextKeyFrame]->keyFrame && !source[kRequestAt]->keyFrame);

  const Outcome out = run(packets, c.mode, c.warm, c.requests);
  ASSERT_EQ(out.sent.size(), 119u) << "every unit but the newest, which the jitter buffer still held";
  for (std::size_t i = 0; i < out.sent.size(); ++i) {
    const auto& au = out.sent[i];
    ASSERT_EQ(au.timestamp, rtp::rtpTimestamp(source[i]->timeNs, h264::kClockRate, 90000))
        << "unit " << i << " at its own time";
    const bool reencoded = c.firstReencoded >= 0 && int(i) >= c.firstReencoded && int(i) < kNextKeyFrame;
    auto nals = h264::splitAvcc(source[i]->data);
    ASSERT_TRUE(nals);
    std::vector<Bytes> sourceNals;
    for (const auto& n : *nals) sourceNals.emplace_back(n.data(), n.data() + n.size());
    if (reencoded) {
      EXPECT_EQ(hasType(au, 5), int(i) == c.firstReencoded) << "the key frame made, unit " << i;
      EXPECT_EQ(hasType(au, 7) && hasType(au, 8), int(i) == c.firstReencoded) << "its own SPS and PPS, unit " << i;
    } else {
      // As the encoder made it; its key frames behind the session's parameter sets.
      std::vector<Bytes> sent = au.units;
      if (source[i]->keyFrame) {
        ASSERT_GE(sent.size(), 2u);
        EXPECT_TRUE(hasType(au, 7) && hasType(au, 8));
        sent.erase(sent.begin(), sent.begin() + 2);
      }
      EXPECT_EQ(sent, sourceNals) << "unit " << i << " forwarded as it came";
    }
  }
  EXPECT_EQ(out.made, c.firstReencoded >= 0 ? 1u : 0u);
  EXPECT_EQ(out.coalesced, c.firstReencoded >= 0 ? std::uint64_t(c.requests - 1) : 0u);

  // The viewer decodes every unit; from the encoder's key frame on its
  // pictures are the encoder's own again, bit for bit.
  std::vector<h264test::AccessUnit> sourceUnits;
  for (std::size_t i = 0; i < out.sent.size(); ++i) {
    h264test::AccessUnit au{out.sent[i].timestamp, {}};
    const auto nals = h264::splitAvcc(source[i]->data);
    for (const auto& n : *nals) au.units.emplace_back(n.data(), n.data() + n.size());
    if (i == 0) au.units = out.sent[0].units;  // with the parameter sets
    sourceUnits.push_back(au);
  }
  int errors = 0, sourceErrors = 0;
  const auto pictures = decodeAsViewer(out.sent, errors);
  const auto reference = decodeAsViewer(sourceUnits, sourceErrors);
  EXPECT_EQ(errors, 0);
  ASSERT_EQ(pictures.size(), out.sent.size());
  ASSERT_EQ(reference.size(), out.sent.size());
  for (std::size_t i = 0; i < pictures.size(); ++i) {
    const bool reencoded = c.firstReencoded >= 0 && int(i) >= c.firstReencoded && int(i) < kNextKeyFrame;
    if (reencoded) {
      EXPECT_LT(meanDifference(pictures[i].luma, reference[i].luma), 4.0) << "the picture of unit " << i;
    } else {
      EXPECT_EQ(pictures[i].luma, reference[i].luma) << "the encoder's picture of unit " << i;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, KeyFrameOnRequest,
    testing::Values(Case{"cold", video::ReencodeMode::Auto, false, 1, kRequestAt + 1},
                    Case{"warm", video::ReencodeMode::Auto, true, 1, kRequestAt},
                    Case{"coalesced", video::ReencodeMode::Auto, false, 5, kRequestAt + 1},
                    Case{"never", video::ReencodeMode::Never, false, 1, -1}),
    [](const auto& info) { return info.param.name; });

// The viewers report a path far narrower than the feed from its start, and a
// wide one from unit kWideFrom: the session re-encodes smaller and at the
// estimate from where its decoder has caught up, across the encoder's key
// frames at 30 and 60, and forwards the feed as it came again from the
// encoder's key frame at 90. No hold times or re-targets, so where each edge
// falls depends on the units only.
constexpr int kWideFrom = 70;
constexpr int kNarrowFrom = 15;  // the feed's bitrate is known here (0.5 s windows)
constexpr int kBackAt = 90;


TEST(NarrowPath, ReencodedSmallerAndAtTheEstimateAcrossTheEncodersKeyFramesThenForwardedAgain) {
  const auto packets = capturePackets("ffmpeg.bin");
  std::vector<const rtmp::MediaPacket*> source;
  for (const auto& p : packets)
    if (p.kind == rtmp::kH264AccessUnit) source.push_back(&p);
  ASSERT_EQ(source.size(), 120u);
  ASSERT_TRUE(source[30]->keyFrame && source[60]->keyFrame && source[kBackAt]->keyFrame);

  base::Channel<std::int64_t> done(4096);
  ingest::SessionOptions options;
  options.delay = std::chrono::milliseconds(0);
  options.bandwidth.feedWindowNs = 500'000'000;
  options.bandwidth.controller.downAfter = {};
  options.bandwidth.controller.upAfter = {};
  options.bandwidth.controller.retargetEvery = std::chrono::hours(1);
  options.keyFrames.newTranscoder = [&]() -> base::Result<std::unique_ptr<video::Transcoder>> {
    auto t = video::newH264Transcoder();
    if (!t) return tl::unexpected(t.error());
    return std::unique_ptr<video::Transcoder>(std::make_unique<ReportingTranscoder>(std::move(*t), done));
  };
  auto track = std::make_shared<RequestingTrack>();
  // The decoder runs from the hold to the encoder's key frame that ends it.
  PacedReader reader(
      packets, done, [&](int i) { track->report({i < kWideFrom ? 100'000 : 50'000'000, std::nullopt}); },
      [](int i) { return i > kNarrowFrom && i < kBackAt; });
  rtp::Stream stream(h264::kPayloadType, h264::kClockRate);
  std::uint32_t draws[] = {0xCAFEF00D, 100, 90000};
  int d = 0;
  stream.initialize([&] { return draws[d++]; });
  KeyFrameCounts observer;
  ingest::runPublisherSession(
      reader, stream, track, options,
      [](std::shared_ptr<ingest::WebrtcSender> s, std::int64_t delay, std::shared_ptr<ingest::WebrtcSender> audio, std::vector<std::shared_ptr<ingest::WebrtcSender>>) {
        return std::make_unique<ingest::MediaJitterBuffer>(std::move(s), delay, std::make_unique<TickPerUnit>(),
                                                           std::move(audio));
      },
      nullptr, &observer);
  EXPECT_FALSE(track->report({})) << "the session let go of the feedback handler";
  auto written = track->written();
  while (!written.empty() && !written.back().marker) written.pop_back();
  const auto sent = h264test::depacketize(written);
  ASSERT_EQ(sent.size(), 119u);

  const auto sourceSps = h264::parseSps(sent[0].units[0]);
  ASSERT_TRUE(sourceSps);
  const int first = kNarrowFrom + 1;  // the decoder caught up with the kept units
  std::size_t sourceBytes = 0, sentBytes = 0;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(sent[i].timestamp, rtp::rtpTimestamp(source[i]->timeNs, h264::kClockRate, 90000)) << "unit " << i;
    const bool reencoded = int(i) >= first && int(i) < kBackAt;
    auto nals = h264::splitAvcc(source[i]->data);
    ASSERT_TRUE(nals);
    std::vector<Bytes> sourceNals;
    for (const auto& n : *nals) sourceNals.emplace_back(n.data(), n.data() + n.size());
    if (reencoded) {
      // Key frames where the stretch starts and where the encoder made them.
      EXPECT_EQ(hasType(sent[i], 5), int(i) == first || source[i]->keyFrame) << "unit " << i;
      if (int(i) == first) {
        ASSERT_TRUE(hasType(sent[i], 7));
        const auto sps = h264::parseSps(sent[i].units[0]);
        ASSERT_TRUE(sps);
        EXPECT_LT(sps->width, sourceSps->width) << "too few bits for the source's size";
        EXPECT_LT(sps->height, sourceSps->height);
      }
      for (const auto& n : sourceNals) sourceBytes += n.size();
      for (const auto& n : sent[i].units) sentBytes += n.size();
    } else {
      std::vector<Bytes> units = sent[i].units;
      if (source[i]->keyFrame) units.erase(units.begin(), units.begin() + 2);
      EXPECT_EQ(units, sourceNals) << "unit " << i << " forwarded as it came";
    }
  }
  EXPECT_LT(sentBytes * 2, sourceBytes) << "re-encoded at the estimate, not the feed's rate";

  int errors = 0;
  EXPECT_EQ(decodeAsViewer(sent, errors).size(), sent.size());
  EXPECT_EQ(errors, 0);

  std::lock_guard lock(observer.mu);
  ASSERT_GE(observer.outputs.size(), 3u);
  EXPECT_EQ(observer.outputs.front().mode, ingest::VideoMode::PassThrough);
  const auto narrow = std::find_if(observer.outputs.begin(), observer.outputs.end(),
                                   [](const auto& o) { return o.mode == ingest::VideoMode::ReencodeBandwidth; });
  ASSERT_NE(narrow, observer.outputs.end());
  EXPECT_EQ(narrow->targetBps, 150'000);  // the least it aims at
  EXPECT_LT(narrow->width, sourceSps->width);
  EXPECT_EQ(observer.outputs.back().mode, ingest::VideoMode::PassThrough);
  EXPECT_EQ(observer.outputs.back().targetBps, 0);
  EXPECT_EQ(observer.estimates, (std::vector<std::int64_t>{150'000, 50'000'000}));
}

}  // namespace
