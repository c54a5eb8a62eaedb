// A publisher session with sound on: ffmpeg's recorded AAC and H.264 go
// through one jitter buffer into two tracks, sound and picture side by side.

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <optional>

#include "../audio/aac_streams.h"
#include "audio/opus_rtp.h"
#include "ingest/publisher_session.h"
#include "pipeline_fakes.h"

namespace {

using namespace pipelinetest;

struct Write {
  std::size_t track;
  rtp::Packet packet;
};

// Both tracks' writes in one log, in the order they happened.
class SharedLog {
 public:
  void add(std::size_t track, const rtp::Packet& p) {
    std::lock_guard lock(mu_);
    writes_.push_back({track, p});
  }
  std::vector<Write> writes() const {
    std::lock_guard lock(mu_);
    return writes_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Write> writes_;
};

class LoggingTrack final : public ingest::WebrtcSender {
 public:
  LoggingTrack(std::shared_ptr<SharedLog> log, std::size_t track) : log_(std::move(log)), track_(track) {}
  base::Status writeRTP(const rtp::Packet& p) override {
    log_->add(track_, p);
    return {};
  }

 private:
  std::shared_ptr<SharedLog> log_;
  std::size_t track_;
};

rtp::Stream stream(std::uint8_t pt, std::uint32_t rate, std::uint32_t ssrc, std::uint32_t initial) {
  rtp::Stream s(pt, rate);
  std::uint32_t draws[] = {ssrc, 1000, initial};
  int i = 0;
  s.initialize([&] { return draws[i++]; });
  return s;
}

std::vector<rtmp::MediaPacket> capture(const std::string& name) {
  const auto bytes = audio::testing::readFile(std::string(FEEDGATE_TESTDATA "/rtmp/") + name + ".bin");
  rtmp::ServerConn conn(std::make_unique<rtmp::MemoryTransport>(bytes));
  std::vector<rtmp::MediaPacket> out;
  if (!conn.prepare(base::Clock::now() + std::chrono::seconds(15))) return out;
  for (auto p = conn.readPacket(); p; p = conn.readPacket()) out.push_back(std::move(*p));
  return out;
}

ingest::JitterBufferFactory deterministicBuffers(std::shared_ptr<std::shared_ptr<ingest::WebrtcSender>> gotAudio) {
  return [gotAudio](std::shared_ptr<ingest::WebrtcSender> video, std::int64_t delay,
                    std::shared_ptr<ingest::WebrtcSender> audio, std::vector<std::shared_ptr<ingest::WebrtcSender>>) {
    *gotAudio = audio;
    return std::make_unique<ingest::MediaJitterBuffer>(std::move(video), delay, std::make_unique<TickPerUnit>(),
                                                         std::move(audio));
  };
}

class SessionSound : public testing::Test {
 protected:

  // One session on the recorded packets; the writes of both tracks.
  std::vector<Write> run(rtp::Stream& video, rtp::Stream& sound, bool soundOn,
                         std::vector<std::string>* log = nullptr) {
    auto shared = std::make_shared<SharedLog>();
    auto videoTrack = std::make_shared<LoggingTrack>(shared, ingest::kVideoTrack);
    auto audioTrack = std::make_shared<LoggingTrack>(shared, ingest::kAudioTrack);
    ScriptedReader reader(packets_);
    ingest::SessionSound s{sound, audioTrack};
    auto gotAudio = std::make_shared<std::shared_ptr<ingest::WebrtcSender>>();
    testing::internal::CaptureStderr();
    ingest::runPublisherSession(reader, video, videoTrack, options_, deterministicBuffers(gotAudio), soundOn ? &s : nullptr);
    const auto lines = logTexts(testing::internal::GetCapturedStderr());
    if (log) *log = lines;
    EXPECT_EQ(*gotAudio != nullptr, soundOn);
    return shared->writes();
  }

  std::vector<rtmp::MediaPacket> packets_ = capture("ffmpeg");
  ingest::SessionOptions options_;
};

// The session's usual lines and nothing about its audio.
void expectNoAudioLines(const std::vector<std::string>& log) {
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log.front(), "New rtmp-conn created");
  EXPECT_EQ(log.back(), "jitterLoop done");
  for (const auto& line : log)
    for (const char* word : {"AAC", "Audio", "Opus", "audio"}) EXPECT_EQ(line.find(word), std::string::npos) << line;
}

constexpr std::uint32_t kVideoInitial = 900000, kAudioInitial = 480000;

// The media time of a written packet in ms, from its track's clock.
double mediaMs(const Write& w) {
  if (w.track == ingest::kVideoTrack) return (w.packet.timestamp - kVideoInitial) / 90.0;
  return static_cast<std::int32_t>(w.packet.timestamp - kAudioInitial) / 48.0;
}

TEST_F(SessionSound, SoundAndPictureLeaveTogetherFromOneClock) {
  options_.delay = std::chrono::milliseconds(150);
  ASSERT_FALSE(packets_.empty());
  auto video = stream(96, 90000, 0xB1DE0, kVideoInitial);
  auto sound = stream(audio::kOpusPayloadType, audio::kOpusClockRate, 0xA0D10, kAudioInitial);
  std::vector<std::string> log;
  const auto writes = run(video, sound, true, &log);
  expectNoAudioLines(log);

  std::vector<Write> audioWrites;
  std::size_t videoWrites = 0;
  for (const auto& w : writes) (w.track == ingest::kAudioTrack ? (audioWrites.push_back(w), 0) : ++videoWrites);
  ASSERT_GT(videoWrites, 100u);
  // 4 s of AAC less the delay held back at the end and the encoder's priming.
  EXPECT_GE(audioWrites.size(), 180u);
  EXPECT_LE(audioWrites.size(), 203u);
  for (std::size_t i = 0; i < audioWrites.size(); ++i) {
    const auto& p = audioWrites[i].packet;
    ASSERT_EQ(p.payloadType, 111);
    ASSERT_EQ(p.ssrc, 0xA0D10u);
    if (i == 0) {
      EXPECT_EQ(p.sequenceNumber, 1000);
      continue;
    }
    ASSERT_EQ(static_cast<std::uint16_t>(p.sequenceNumber - audioWrites[i - 1].packet.sequenceNumber), 1);
    ASSERT_EQ(p.timestamp - audioWrites[i - 1].packet.timestamp, 960u);
  }
  // One rule, one clock: what leaves is in media-time order across both
  // tracks, within a video frame (video leaves as whole access units, audio
  // packet by packet).
  double latest = -1e9;
  for (const auto& w : writes) {
    const double t = mediaMs(w);
    EXPECT_GE(t, latest - 34) << "track " << w.track << " at " << t << " ms";
    latest = std::max(latest, t);
  }
}

TEST_F(SessionSound, TheNextPublisherCarriesOnTheAudioSequence) {
  options_.delay = std::chrono::milliseconds(150);
  auto video = stream(96, 90000, 0xB1DE0, kVideoInitial);
  auto sound = stream(audio::kOpusPayloadType, audio::kOpusClockRate, 0xA0D10, kAudioInitial);
  const auto first = run(video, sound, true);
  const auto second = run(video, sound, true);
  auto lastAudio = [](const std::vector<Write>& w, bool last) {
    std::optional<std::uint16_t> seq;
    for (const auto& x : w)
      if (x.track == ingest::kAudioTrack && (last || !seq)) seq = x.packet.sequenceNumber;
    return seq;
  };
  ASSERT_TRUE(lastAudio(first, true) && lastAudio(second, false));
  EXPECT_EQ(*lastAudio(second, false), static_cast<std::uint16_t>(*lastAudio(first, true) + 1))
      << "the packets held at the end were never sent, so their numbers are given back";
}

TEST_F(SessionSound, WithSoundOffTheAudioTrackGetsNothing) {
  options_.delay = std::chrono::milliseconds(150);
  auto video = stream(96, 90000, 0xB1DE0, kVideoInitial);
  auto sound = stream(audio::kOpusPayloadType, audio::kOpusClockRate, 0xA0D10, kAudioInitial);
  std::vector<std::string> log;
  const auto writes = run(video, sound, false, &log);
  expectNoAudioLines(log);
  ASSERT_GT(writes.size(), 100u);
  for (const auto& w : writes) ASSERT_EQ(w.track, ingest::kVideoTrack);
  EXPECT_EQ(sound.nextSequenceNumber(), 1000);
}

// Audio whose own clock jumps (a broken or hostile encoder) while the
// picture's goes on: the sound carries on beside the picture, and no picture
// is lost to the jitter buffer's bound. Before, sound three hours ahead made
// every picture look like a jump back and each was dropped over the held
// span's bound as the next audio unit came in.
TEST_F(SessionSound, AnAudioClockJumpCostsNoPicture) {
  options_.delay = std::chrono::milliseconds(150);
  constexpr std::int64_t kS = 1'000'000'000, kHours = 3600 * kS;
  struct Case {
    const char* name;
    std::int64_t start;  // both tracks from here
    std::int64_t jump;   // the audio's, from 1 s to 2 s in
  };
  for (const Case c : {Case{"three hours ahead and back", 0, 3 * kHours},
                       Case{"three hours back and forward again", 5 * kHours, -3 * kHours}}) {
    SCOPED_TRACE(c.name);
    const auto recorded = packets_;
    for (auto& p : packets_) {
      p.timeNs += c.start;
      if (p.kind == rtmp::kAacFrame && p.timeNs - c.start >= kS && p.timeNs - c.start < 2 * kS) p.timeNs += c.jump;
    }
    auto video = stream(96, 90000, 0xB1DE0, kVideoInitial);
    auto sound = stream(audio::kOpusPayloadType, audio::kOpusClockRate, 0xA0D10, kAudioInitial);
    std::vector<std::string> log;
    const auto writes = run(video, sound, true, &log);
    packets_ = recorded;
    auto steadyVideo = stream(96, 90000, 0xB1DE0, kVideoInitial);
    auto steadySound = stream(audio::kOpusPayloadType, audio::kOpusClockRate, 0xA0D10, kAudioInitial);
    const auto steady = run(steadyVideo, steadySound, true);

    auto count = [](const std::vector<Write>& w, std::size_t track) {
      return std::count_if(w.begin(), w.end(), [&](const Write& x) { return x.track == track; });
    };
    EXPECT_EQ(count(writes, ingest::kVideoTrack), count(steady, ingest::kVideoTrack));
    for (const auto& line : log) EXPECT_EQ(line.find("Jitter buffer over its bound"), std::string::npos) << line;
    // The sound as without the jump: as many packets, 20 ms apart throughout.
    EXPECT_NEAR(static_cast<double>(count(writes, ingest::kAudioTrack)),
                static_cast<double>(count(steady, ingest::kAudioTrack)), 1.0);
    std::optional<std::uint32_t> last;
    for (const auto& w : writes) {
      if (w.track != ingest::kAudioTrack) continue;
      if (last) {
        ASSERT_EQ(w.packet.timestamp - *last, 960u);
      }
      last = w.packet.timestamp;
    }
  }
}

}  // namespace
