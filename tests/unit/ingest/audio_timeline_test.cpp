// Where a publisher's sound goes on the session's clock when its own clock,
// the picture's, or both jump.

#include "ingest/audio_timeline.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

constexpr std::int64_t kMs = 1'000'000;
constexpr std::int64_t kHours = 3'600'000 * kMs;

// One step of a feed: an access unit at `time`, or an audio packet stamped
// `time` that is to go at `placed`.
struct Step {
  bool video;
  std::int64_t time;
  std::int64_t placed = 0;
};

Step v(std::int64_t ms) { return {true, ms * kMs}; }
Step a(std::int64_t ms, std::int64_t placedMs) { return {false, ms * kMs, placedMs * kMs}; }
Step a(std::int64_t ms) { return a(ms, ms); }

// Audio every 20 ms from `fromMs` to before `toMs`, each at its own time.
std::vector<Step> sound(std::int64_t fromMs, std::int64_t toMs) {
  std::vector<Step> out;
  for (std::int64_t t = fromMs; t < toMs; t += 20) out.push_back(a(t));
  return out;
}

std::vector<Step> operator+(std::vector<Step> x, const std::vector<Step>& y) {
  x.insert(x.end(), y.begin(), y.end());
  return x;
}

struct Case {
  std::string name;
  std::vector<Step> steps;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class AudioTimelineTest : public ::testing::TestWithParam<Case> {};

// Each packet a second after the one before on the wall clock, so none is
// ahead of real time.
TEST_P(AudioTimelineTest, PlacesEachPacket) {
  ingest::AudioTimeline timeline;
  auto now = base::Clock::now();
  const auto& steps = GetParam().steps;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].video) {
      timeline.video(steps[i].time);
      continue;
    }
    now += std::chrono::seconds(1);
    const auto at = timeline.place(steps[i].time, now);
    ASSERT_TRUE(at) << "step " << i;
    EXPECT_EQ(*at / kMs, steps[i].placed / kMs) << "step " << i;
  }
}

constexpr std::int64_t kH = 3 * kHours / kMs;  // three hours, in ms

INSTANTIATE_TEST_SUITE_P(
    Feeds, AudioTimelineTest,
    ::testing::Values(
        // Interleaved loosely, as encoders do, audio a little ahead or behind.
        Case{"steady", {v(0), a(0), a(20), v(33), a(40), v(66), v(100), a(60), a(80), a(100), v(133), a(120)}},
        // Only the audio's clock jumps: the sound carries on one frame on,
        // and when it is back on the picture's clock, it is placed there.
        Case{"audio_ahead_and_back",
             {v(0), a(0), a(20), v(33), a(40), a(kH + 60, 60), v(66), a(kH + 80, 80), v(100), a(100), a(120)}},
        Case{"audio_back_and_forward_again",
             {v(kH + 0), a(kH + 0), a(kH + 20), v(kH + 33), a(40, kH + 40), a(60, kH + 60), v(kH + 66),
              a(kH + 80), a(kH + 100)}},
        // A restarted encoder: both clocks jump, the sound goes with them
        // whichever track comes first; one packet of the old time is placed
        // at the new one.
        Case{"both_audio_first",
             {v(0), a(0), a(20), v(33), a(kH + 0, 40), v(kH + 10), a(kH + 20), v(kH + 43), a(kH + 40)}},
        Case{"both_video_first",
             {v(0), a(0), a(20), v(33), v(kH + 0), a(40, kH + 0), a(kH + 20), v(kH + 33), a(kH + 40)}},
        Case{"both_back", {v(kH + 0), a(kH + 0), v(kH + 33), a(kH + 20), v(0), a(0), a(20), v(33), a(40)}},
        // Only the picture's clock jumps: the sound follows it.
        Case{"video_ahead", {v(0), a(0), a(20), v(33), v(kH + 66), a(40, kH + 66), a(60, kH + 86), v(kH + 100)}},
        // Audio stamped at half speed falls behind the picture; a second
        // behind, it is moved to the picture and goes on from there.
        Case{"audio_slow",
             {v(0), a(0), v(400), a(200), v(800), a(400), v(1200), a(600), v(1600), a(800), v(2000),
              a(1000, 2000), v(2400), a(1200, 2200)}},
        // Audio stamped far from the picture from its first packet.
        Case{"audio_starts_apart", {v(0), v(33), a(kH + 20, 33), a(kH + 40, 53), v(66), a(kH + 60, 73)}},
        // The picture stops and the sound goes on, then has a gap: after a
        // second of sound the last picture no longer counts, so the sound
        // is not pulled back to it.
        Case{"video_stops", std::vector<Step>{v(0)} + sound(0, 1500) + std::vector<Step>{a(3000), a(3020)}},
        // A gap in the sound that ends on the picture's clock.
        Case{"audio_gap", {v(0), a(0), v(33), v(5000), a(5000), v(5033), a(5020)}},
        // Without a picture a jump is passed on as it is.
        Case{"audio_alone", {a(0), a(20), a(kH + 40), a(kH + 60), a(100)}}),
    [](const auto& info) { return info.param.name; });

// Audio alone, a packet stamped `mediaMs` arriving `wallMs` into the feed;
// where each went, if anywhere.
struct Arrival {
  std::int64_t wallMs;
  std::int64_t mediaMs;
};

std::vector<std::optional<std::int64_t>> paced(const std::vector<Arrival>& feed) {
  ingest::AudioTimeline timeline;
  const auto start = base::Clock::now();
  std::vector<std::optional<std::int64_t>> out;
  for (const auto& a : feed) out.push_back(timeline.place(a.mediaMs * kMs, start + std::chrono::milliseconds(a.wallMs)));
  return out;
}

// Real AAC's frames stamped 990 ms apart, sent 200 a second for 10 s: the
// sound that goes on is 5 s ahead of real time at most, and what goes is
// placed frame after frame, as if the dropped ones had never come.
TEST(AudioTimelinePace, AFeedFasterThanRealTimeIsCutBackToIt) {
  std::vector<Arrival> feed;
  for (std::int64_t i = 0; i < 2000; ++i) feed.push_back({5 * i, 990 * i});
  const auto placed = paced(feed);
  std::optional<std::int64_t> first, last;
  std::size_t taken = 0;
  for (std::size_t i = 0; i < placed.size(); ++i) {
    if (!placed[i]) continue;
    ++taken;
    if (!first) first = placed[i];
    if (last) {
      ASSERT_EQ(*placed[i] - *last, 990 * kMs) << i;
    }
    last = placed[i];
    ASSERT_LE(*placed[i] - *first, (feed[i].wallMs + 5000) * kMs) << i;
  }
  ASSERT_TRUE(first);
  // 10 s of wall clock and the 5 s ahead, less at most one frame.
  EXPECT_GE(*last - *first, (10'000 + 5000 - 990) * kMs);
  EXPECT_LT(taken, 20u);
}

// What a live feed does with time: each case all placed at its own time, or
// the one that runs further ahead than 5 s dropped from the point it does.
TEST(AudioTimelinePace, BurstsAndCatchUpsWithinTheBoundsGoOn) {
  struct Case {
    const char* name;
    std::vector<Arrival> feed;
    std::size_t taken;
  };
  auto burst = [](std::int64_t wallMs, std::int64_t fromMs, std::int64_t toMs) {
    std::vector<Arrival> out;
    for (std::int64_t t = fromMs; t < toMs; t += 20) out.push_back({wallMs, t});
    return out;
  };
  auto live = [](std::int64_t fromMs, std::int64_t toMs) {
    std::vector<Arrival> out;
    for (std::int64_t t = fromMs; t < toMs; t += 20) out.push_back({t, t});
    return out;
  };
  auto join = [](std::vector<Arrival> a, const std::vector<Arrival>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"live", live(0, 20'000), 1000},
      // An encoder's start in one burst, 5 s of it, then live.
      {"start_burst_5s", join(burst(0, 0, 5020), live(5020, 8000)), 400},
      // A connection stalled for 10 s, then its backlog at once.
      {"catch_up_after_10s", join(join(live(0, 2000), burst(12'000, 2000, 12'000)), live(12'000, 14'000)), 700},
      // 6 s at once: 5 s of it go on and the last second is dropped; then
      // the sound goes on live.
      {"burst_6s", join(burst(0, 0, 6000), live(6000, 8000)), 251 + 100},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto placed = paced(c.feed);
    std::size_t taken = 0;
    for (std::size_t i = 0; i < placed.size(); ++i) {
      if (!placed[i]) continue;
      ++taken;
      if (taken == i + 1) {
        EXPECT_EQ(*placed[i], c.feed[i].mediaMs * kMs) << i;  // up to the first drop
      }
    }
    EXPECT_EQ(taken, c.taken);
  }
}

}  // namespace
