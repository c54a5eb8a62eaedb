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

INSTANTIATE_TEST_SUITE_P(
    Answers, VideoRejectedTest,
    ::testing::Values(Case{"Accepted", "v=0\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\nm=audio 0 UDP/TLS/RTP/SAVPF 0\r\n", false},
                      Case{"Rejected", "v=0\r\nm=video 0 UDP/TLS/RTP/SAVPF 96\r\nm=audio 9 UDP/TLS/RTP/SAVPF 111\r\n", true},
                      Case{"NoRejectionByPrefix", "v=0\r\nm=video 0123 UDP/TLS/RTP/SAVPF 96\r\n", false},
                      Case{"RealPort", "v=0\r\nm=audio 0 RTP/AVP 0\r\nm=video 40541 UDP/TLS/RTP/SAVPF 96\r\n", false},
                      Case{"LineFeedOnly", "v=0\nm=video 0 RTP/AVP 96\n", true},
                      Case{"NoVideoSectionIsLeftToTheStack", "garbage", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorrel
