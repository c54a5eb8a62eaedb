// What the feed examiner tells about a publisher's feed, from scripted
// packets: each line once per session, never per packet.

#include "ingest/feed_examiner.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace ingest {
namespace {

using Bytes = std::vector<std::uint8_t>;
// Nanoseconds in a millisecond: packets carry their times in nanoseconds, the tests below count in
// milliseconds.
constexpr std::int64_t kMs = 1'000'000;

// Reads a test file whole as the bytes of one SPS. The stream is not checked: a file that cannot
// be opened gives empty bytes, so the failure shows up later, in the test that uses them.
base::SharedBytes fixture(const std::string& name) {
  std::ifstream in(std::string(FEEDGATE_TESTDATA) + "/h264/" + name, std::ios::binary);
  return base::SharedBytes(Bytes(std::istreambuf_iterator<char>(in), {}));
}

// Only the packet's description: its data stays empty, because the examiner is handed the NAL
// units as a separate argument. The key flag is set apart from those units, so callers must keep
// the two in step.
rtmp::MediaPacket unit(std::int64_t ms, bool key, std::int64_t compositionMs = 0) {
  rtmp::MediaPacket p;
  p.kind = rtmp::kH264AccessUnit;
  p.keyFrame = key;
  p.timeNs = ms * kMs;
  p.compositionOffsetNs = compositionMs * kMs;
  return p;
}

// The low five bits of the first byte are the NAL unit type: 0x65 gives 5, an IDR slice, and 0x41
// below gives 1, a non-IDR slice.
const std::vector<base::SharedBytes> kIdr = {base::SharedBytes(Bytes{0x65, 0x88})};
const std::vector<base::SharedBytes> kSlice = {base::SharedBytes(Bytes{0x41, 0x9a})};

// Collects what the examiner says, in order. The callback holds `this`, so a Recorder must stay
// where it was made: a copy's examiner would still write to the first one's lines. `lines` is
// declared first so that it exists before the examiner and outlives it.
struct Recorder {
  std::vector<std::string> lines;
  FeedExaminer examiner{[this](const std::string& l) { lines.push_back(l); }};
  // `frames` access units `intervalMs` apart, a key frame every `keyEvery`.
  void frames(int frames, std::int64_t intervalMs, int keyEvery, std::int64_t compositionMs = 0) {
    // Each call starts again at time 0 with a key frame, so a second call on the same Recorder
    // also takes the clock back.
    for (int i = 0; i < frames; ++i) {
      const bool key = i % keyEvery == 0;
      examiner.accessUnit(unit(i * intervalMs, key, compositionMs), key ? kIdr : kSlice);
    }
  }
};

TEST(FeedExaminer, TheFormatLineComesFromTheFirstDecoderConfiguration) {
  struct Case {
    const char* sps;
    const char* line;
  } cases[] = {
      {"baseline.sps", "Publisher: H.264 Constrained Baseline 3.0, 642x362, 25 fps"},
      {"main.sps", "Publisher: H.264 Main 3.0, 642x362, 25 fps"},
      {"high.sps", "Publisher: H.264 High 3.0, 642x362, 25 fps"},
      {"high10.sps", "Publisher: H.264 High 10 3.0, 642x362, 25 fps"},
      {"high444.sps", "Publisher: H.264 High 4:4:4 Predictive 3.0, 642x362, 25 fps"},
      {"high-cqm.sps", "Publisher: H.264 High 3.1, 1280x720, 29.97 fps"},
  };
  for (const auto& c : cases) {
    Recorder r;
    r.examiner.decoderConfig(fixture(c.sps));
    r.examiner.decoderConfig(fixture("high-cqm.sps"));  // a later one changes nothing
    // 40 ms a frame is 25 fps, yet the last case expects 29.97: the rate in the SPS wins over the
    // timestamps. Key frames are 1.2 s apart, so no warning mixes in.
    r.frames(60, 40, 30);
    r.examiner.end();
    EXPECT_EQ(r.lines, std::vector<std::string>{c.line}) << c.sps;
    ASSERT_TRUE(r.examiner.format());
  }
}

TEST(FeedExaminer, WithoutTimingInTheSpsTheRateComesFromTheFirstTimestamps) {
  // Baseline 3.0, 320x240, POC type 2, no VUI: no timing to read.
  auto sps = base::SharedBytes(Bytes{0x67, 0x42, 0xC0, 0x1E, 0xDA, 0x05, 0x07, 0xE4});
  Recorder full;
  full.examiner.decoderConfig(sps);
  EXPECT_TRUE(full.lines.empty()) << "waits for the timestamps";
  full.frames(90, 20, 30);  // 50 fps
  ASSERT_EQ(full.lines.size(), 1u);
  EXPECT_NE(full.lines[0].find(", 50 fps"), std::string::npos) << full.lines[0];
  full.examiner.end();
  EXPECT_EQ(full.lines.size(), 1u);

  Recorder shortSession;  // ends before the rate is measured: what is known is said at the end
  shortSession.examiner.decoderConfig(sps);
  // Five units span four intervals of 40 ms, which is enough for 25 fps once end() asks for it.
  shortSession.frames(5, 40, 30);
  shortSession.examiner.end();
  ASSERT_EQ(shortSession.lines.size(), 1u);
  EXPECT_NE(shortSession.lines[0].find(", 25 fps"), std::string::npos) << shortSession.lines[0];

  Recorder none;
  none.examiner.decoderConfig(sps);
  none.examiner.end();
  ASSERT_EQ(none.lines.size(), 1u);
  EXPECT_NE(none.lines[0].find(", frame rate unknown"), std::string::npos) << none.lines[0];
}

TEST(FeedExaminer, EachProblemWithTheFeedIsToldOnce) {
  const std::string bFrames =
      "Warning: the feed has B-frames (a non-zero composition offset): browsers show a frozen picture with "
      "B-frames; turn them off in the encoder (x264 bframes=0, OBS \"B-frames\" 0, ffmpeg -bf 0)";
  const std::string keyInterval =
      "Warning: no key frame for more than 4 s: viewers who join late wait that long for a picture; set the "
      "encoder's key-frame interval to 1-2 s (x264 keyint, OBS \"Keyframe Interval\", ffmpeg -g)";
  const std::string keyFirst =
      "Warning: the publisher sent a key frame before any decoder configuration: nothing it sends is "
      "decodable until the encoder sends one";
  struct Case {
    const char* name;
    std::function<void(Recorder&)> feed;
    // The warnings expected after the format line. At 33 ms a frame, 60 frames between keys are
    // 1.98 s and 150 are 4.95 s; 20 frames of 200 ms are exactly 4 s, which is not yet too long.
    std::vector<std::string> lines;
  } cases[] = {
      {"a clean feed", [](Recorder& r) { r.frames(300, 33, 60); }, {}},
      {"B-frames", [](Recorder& r) { r.frames(300, 33, 60, 66); }, {bFrames}},
      {"key frames 5 s apart", [](Recorder& r) { r.frames(400, 33, 150); }, {keyInterval}},
      {"key frames exactly 4 s apart", [](Recorder& r) { r.frames(25, 200, 20); }, {}},
      {"one key frame only", [](Recorder& r) { r.frames(200, 33, 1000); }, {keyInterval}},
      {"no key frame at all",
       [](Recorder& r) {
         // The last unit is at 6,567 ms, so the wait is also told when there was no key frame to
         // count from.
         for (int i = 0; i < 200; ++i) r.examiner.accessUnit(unit(i * 33, false), kSlice);
       },
       {keyInterval}},
      {"a clock that goes back",
       [](Recorder& r) {
         // The first pass ends at 3,267 ms and the second begins at 0 again; neither the step back
         // nor the time of both passes together may count as a long key-frame interval.
         r.frames(100, 33, 60);
         for (int i = 0; i < 100; ++i)
           r.examiner.accessUnit(unit(i * 33, i % 60 == 0), i % 60 ? kSlice : kIdr);
       },
       {}},
  };
  for (auto& c : cases) {
    Recorder r;
    r.examiner.decoderConfig(fixture("baseline.sps"));
    c.feed(r);
    r.examiner.end();
    // The format line comes first because the configuration goes in before the feed and this SPS
    // carries its own timing, so nothing has to be measured.
    std::vector<std::string> want = {"Publisher: H.264 Constrained Baseline 3.0, 642x362, 25 fps"};
    want.insert(want.end(), c.lines.begin(), c.lines.end());
    EXPECT_EQ(r.lines, want) << c.name;
  }

  Recorder early;  // key frames before any configuration
  // Four key frames, at 0, 990, 1,980 and 2,970 ms, give one warning. The feed ends at 3,927 ms,
  // short of the 4 s that would add the key-frame warning.
  early.frames(120, 33, 30);
  early.examiner.decoderConfig(fixture("baseline.sps"));
  early.examiner.end();
  EXPECT_EQ(early.lines, (std::vector<std::string>{
                             keyFirst, "Publisher: H.264 Constrained Baseline 3.0, 642x362, 25 fps"}));

  Recorder inBand;  // a key frame that carries its own SPS and PPS is decodable
  // end() is not called here: the check is only that the key frame itself draws no warning.
  inBand.examiner.accessUnit(unit(0, true),
                              {fixture("baseline.sps"), base::SharedBytes(Bytes{0x68, 0xce}), kIdr[0]});
  EXPECT_TRUE(inBand.lines.empty());
}

TEST(FeedExaminer, AnotherVideoCodecIsNamedOnce) {
  Recorder r;
  rtmp::MediaPacket hevc;
  hevc.kind = rtmp::kOtherVideo;
  hevc.data = base::SharedBytes(Bytes{0x91, 'h', 'v', 'c', '1', 0, 0, 0});
  // The same packet 50 times must still give a single line.
  for (int i = 0; i < 50; ++i) r.examiner.otherVideo(hevc);
  r.examiner.end();
  EXPECT_EQ(r.lines,
            std::vector<std::string>{"Unsupported video codec HEVC (hvc1): only H.264 is forwarded"});
  // No H.264 configuration ever came, so there is no format to give, unlike in the first test.
  EXPECT_FALSE(r.examiner.format());
}

// Looks at the flag alone: no configuration is given, so the lines, which would include the
// warning about that, are left unchecked. The second run differs from the first only in its 33 ms
// composition offset.
TEST(FeedExaminer, BFramesSeenIsKnownToTheSession) {
  Recorder r;
  r.frames(10, 33, 30);
  EXPECT_FALSE(r.examiner.bFramesSeen());
  r.frames(10, 33, 30, 33);
  EXPECT_TRUE(r.examiner.bFramesSeen());
}

}  // namespace
}  // namespace ingest
