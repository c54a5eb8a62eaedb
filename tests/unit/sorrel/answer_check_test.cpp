/*
 * Tests two functions that read an SDP answer as text: videoRejected, which looks at the port of
 * the first video section, and opusInbandFec, which looks for the in-band FEC setting of the Opus
 * format in the audio section. Each has a table of answers run through a parameterized test. Both
 * must accept lines ending in a bare line feed and return false for text they cannot make sense
 * of.
 */
#include "sorrel/answer_check.h"

#include <gtest/gtest.h>

namespace sorrel {
namespace {

struct Case {
  const char* name;
  const char* sdp;
  bool rejected;
};

class VideoRejectedTest : public ::testing::TestWithParam<Case> {};

TEST_P(VideoRejectedTest, ReadsThePortOfTheFirstVideoSection) {
  EXPECT_EQ(videoRejected(GetParam().sdp), GetParam().rejected);
}

// In SDP a port of 0 rejects a section. The port must be compared whole: 0123 begins with a zero
// but is not a rejection. A zero port on the audio section must not count for video, whether audio
// comes before or after it. The names become part of the gtest test names, so they may hold only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Answers, VideoRejectedTest,
    ::testing::Values(Case{"Accepted", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nm=audio 0 UDP/TLS/RTP/SAVPF 0\r\n", false},
                      Case{"Rejected", "v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 96\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", true},
                      Case{"NoRejectionByPrefix", "v=0\r\nm=video 0123 UDP/TLS/RTP/SAVPF 96\r\n", false},
                      Case{"RealPort", "v=0\r\nm=audio 0 RTP/AVP 0\r\nm=video 40541 UDP/TLS/RTP/SAVPF 96\r\n", false},
                      Case{"LineFeedOnly", "v=0\nm=video 0 RTP/AVP 96\n", true},
                      Case{"NoVideoSectionIsLeftToTheStack", "garbage", false}),
    [](const auto& info) { return std::string(info.param.name); });

struct FecCase {
  const char* name;
  const char* sdp;
  bool fec;
};

class OpusInbandFecTest : public ::testing::TestWithParam<FecCase> {};

TEST_P(OpusInbandFecTest, ReadsTheOpusFormatOfTheAudioSection) {
  EXPECT_EQ(opusInbandFec(GetParam().sdp), GetParam().fec);
}

// These are macros rather than constants so that the compiler joins them with the neighbouring
// literals. AUDIO comes last in the cases that use it, so an a=fmtp line written after it belongs
// to the audio section.
#define VIDEO "m=video 9 UDP/TLS/RTP/SAVPF 96\r\na=rtpmap:96 H264/90000\r\n"
#define AUDIO "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"

// The payload number links a=rtpmap to a=fmtp, so useinbandfec under number 0, which is PCMU, says
// nothing about Opus. The fmtp line may come before its rtpmap, the codec name may be in upper
// case, and spaces around the equals sign are allowed. The same number in a video section does not
// count, nor does a rejected audio section.
INSTANTIATE_TEST_SUITE_P(
    Answers, OpusInbandFecTest,
    ::testing::Values(
        // As Chromium answers.
        FecCase{"Asked", "v=0\r\n" VIDEO AUDIO "a=fmtp:111 minptime=10;useinbandfec=1\r\n", true},
        FecCase{"Declined", "v=0\r\n" VIDEO AUDIO "a=fmtp:111 minptime=10;useinbandfec=0\r\n", false},
        FecCase{"Absent", "v=0\r\n" VIDEO AUDIO "a=fmtp:111 minptime=10\r\n", false},
        FecCase{"NoFmtp", "v=0\r\n" VIDEO AUDIO, false},
        FecCase{"OtherPayloadType",
                "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=rtpmap:111 opus/48000/2\r\na=rtpmap:0 PCMU/8000\r\n"
                "a=fmtp:0 useinbandfec=1\r\n",
                false},
        FecCase{"OpusUnderAnotherNumber",
                "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 109\r\na=fmtp:109 useinbandfec=1; stereo=1\r\n"
                "a=rtpmap:109 OPUS/48000/2\r\n",
                true},
        FecCase{"SpacesAndLineFeeds", "v=0\nm=audio 9 RTP/AVP 111\na=rtpmap:111 opus/48000/2\na=fmtp:111 stereo=1; useinbandfec = 1\n",
                true},
        FecCase{"VideoFmtpIsNotAudio",
                "v=0\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
                "m=video 9 UDP/TLS/RTP/SAVPF 111\r\na=fmtp:111 useinbandfec=1\r\n",
                false},
        FecCase{"AudioRejected", "v=0\r\n" VIDEO "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\na=rtpmap:111 opus/48000/2\r\n"
                "a=fmtp:111 useinbandfec=1\r\n",
                false},
        FecCase{"NoAudioSection", "v=0\r\n" VIDEO "a=fmtp:96 useinbandfec=1\r\n", false},
        FecCase{"Garbage", "a=fmtp:\r\nm=audio\r\na=rtpmap:\r\na=fmtp:111 ;;=;useinbandfec\r\n", false}),
    [](const auto& info) { return std::string(info.param.name); });

#undef VIDEO
#undef AUDIO

}  // namespace
}  // namespace sorrel
