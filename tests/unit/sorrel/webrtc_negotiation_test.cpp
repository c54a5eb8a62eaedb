// The webrtcbin peer connection applying answers and re-offers that real
// peers wrote (tests/data/sdp). Setting descriptions starts ICE, so this
// binary runs inside the private network namespace (see CMakeLists.txt).

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::webrtc {
namespace {

// The bridge's stack: H.264 on 96, Opus on 111, the data channel; no ICE servers.
PeerConnectionConfig bridgeConfig() {
  PeerConnectionConfig c;
  c.tracks = {{"video", "feedgate", {"video/H264", 90000, 0, {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}}, 96}},
              {"audio", "feedgate", {"audio/opus", 48000, 2, {}, 111}}};
  c.dataChannel = DataChannelInit{"data", 0, true, true};
  return c;
}

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(FEEDGATE_TESTDATA) + "/sdp/" + name, std::ios::binary);
  EXPECT_TRUE(in) << name;
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const auto at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// Offered and answered; the peer connection as a call leaves it.
std::shared_ptr<PeerConnection> offered() {
  auto pc = newPeerConnection(bridgeConfig());
  EXPECT_TRUE(pc) << pc.error().message();
  auto offer = (*pc)->createOffer();
  EXPECT_TRUE(offer);
  EXPECT_TRUE((*pc)->setLocalDescription(*offer));
  return *pc;
}

// Janus 1.1 declining audio (the offer's opus/48000 without the channel
// count), as recorded: "m=audio 0", "a=inactive", "a=mid" and nothing else.
const std::string kJanusDeclined = fixture("janus-answer-audio-declined.sdp");
// The same rejected section without even its direction.
const std::string kBareRejection =
    replaced(kJanusDeclined, "m=audio 0 UDP/TLS/RTP/SAVPF 0\r\nc=IN IP4 127.0.0.1\r\na=inactive\r\n",
             "m=audio 0 UDP/TLS/RTP/SAVPF 111\r\nc=IN IP4 0.0.0.0\r\n");

struct AnswerCase {
  const char* name;
  std::string answer;
  bool videoSends;
  bool audioSends;
};

void PrintTo(const AnswerCase& c, std::ostream* os) { *os << c.name; }

class AnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(AnswerTest, AppliesTheAnswerAndSendsOnlyOnAcceptedSections) {
  const auto& c = GetParam();
  auto pc = offered();
  auto st = pc->setRemoteDescription({SdpType::Answer, c.answer});
  ASSERT_TRUE(st) << st.error().message();
  auto tracks = pc->localTracks();
  EXPECT_EQ(tracks[0]->sending(), c.videoSends);
  EXPECT_EQ(tracks[1]->sending(), c.audioSends);
  // The local description stays what was offered.
  auto local = pc->localDescriptionText();
  ASSERT_TRUE(local);
  EXPECT_NE(local->find("m=audio 0 UDP/TLS/RTP/SAVPF 111\r\n"), std::string::npos);  // bundle-only
  EXPECT_NE(local->find("a=rtpmap:111 opus/48000/2\r\n"), std::string::npos);
  pc->close();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, AnswerTest,
    ::testing::Values(AnswerCase{"JanusAcceptsBoth", fixture("janus-answer.sdp"), true, true},
                      AnswerCase{"JanusDeclinesAudio", kJanusDeclined, true, false},
                      AnswerCase{"BareRejectedAudio", kBareRejection, true, false},
                      // aiortc's answer with audio declined the same way; it writes
                      // its fingerprint per section, not for the session.
                      AnswerCase{"AiortcMediaLevelFingerprint", fixture("aiortc-answer-audio-declined.sdp"), true, false},
                      AnswerCase{"RejectedVideo",
                                 replaced(kJanusDeclined, "m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video 0 UDP/TLS/RTP/SAVPF 96"),
                                 false, false},
                      AnswerCase{"InactiveVideo", replaced(kJanusDeclined, "a=recvonly\r\na=mid:video0", "a=inactive\r\na=mid:video0"),
                                 false, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(WebrtcNegotiation, BeforeAnyAnswerNoTrackSends) {
  auto pc = offered();
  for (const auto& track : pc->localTracks()) EXPECT_FALSE(track->sending()) << track->id();
  pc->close();
}

}  // namespace
}  // namespace sorrel::webrtc
