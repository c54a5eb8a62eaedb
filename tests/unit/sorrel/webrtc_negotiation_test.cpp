// The webrtcbin peer connection applying answers and re-offers that real
// peers wrote (tests/data/sdp). Setting descriptions starts ICE, so this
// binary runs inside the private network namespace (see CMakeLists.txt).

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "sorrel/sdp_exchange.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::webrtc {
namespace {

// The bridge's stack: H.264 on 96 with RTX on 97, Opus on 111, the data
// channel; no ICE servers.
PeerConnectionConfig bridgeConfig() {
  PeerConnectionConfig c;
  RetransmissionInit rtx;
  rtx.rtxPayloadType = 97;
  c.tracks = {{"video", "feedgate", {"video/H264", 90000, 0, {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}}, 96}, rtx, {}},
              {"audio", "feedgate", {"audio/opus", 48000, 2, {}, 111}, std::nullopt, {}}};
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

// Offered; the peer connection as Call leaves it before the answer.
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

// Chromium's answer where the offer had RTX: 97 with "apt=96" beside H.264.
const std::string kChromiumRtx =
    replaced(replaced(fixture("chromium-answer.sdp"), "m=video 59283 UDP/TLS/RTP/SAVPF 96\r\n",
                      "m=video 59283 UDP/TLS/RTP/SAVPF 96 97\r\n"),
             "a=rtpmap:96 H264/90000\r\n", "a=rtpmap:96 H264/90000\r\na=rtpmap:97 rtx/90000\r\na=fmtp:97 apt=96\r\n");

struct AnswerCase {
  const char* name;
  std::string answer;
  bool videoSends;
  bool audioSends;
  std::optional<std::uint8_t> rtx = std::nullopt;  // the video's RTX in force after it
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
  EXPECT_EQ(tracks[0]->rtxPayloadType(), c.rtx);
  EXPECT_EQ(tracks[1]->rtxPayloadType(), std::nullopt);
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
                      AnswerCase{"ChromiumAcceptsRtx", kChromiumRtx, true, true, 97},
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

std::vector<std::string> lines(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

// The section starting with "m=<kind> ", its lines.
std::vector<std::string> section(const std::string& sdp, const std::string& kind) {
  std::vector<std::string> out;
  bool in = false;
  for (auto& l : lines(sdp)) {
    if (l.starts_with("m=")) in = l.starts_with("m=" + kind + " ");
    if (in) out.push_back(l);
  }
  return out;
}

std::vector<std::string> starting(const std::vector<std::string>& ls, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& l : ls) {
    if (l.starts_with(prefix)) out.push_back(l);
  }
  return out;
}

std::string group(const std::string& sdp) {
  auto g = starting(lines(sdp), "a=group:BUNDLE");
  return g.empty() ? "" : g.front();
}

const std::string kAiortcReoffer = fixture("aiortc-reoffer-new-payload-types.sdp");
// aiortc's re-offer with the audio section disabled, as RFC 8843 writes it.
const std::string kAiortcAudioDisabled =
    replaced(replaced(kAiortcReoffer, "m=audio 56609 ", "m=audio 0 "), "BUNDLE video0 audio1 application2",
             "BUNDLE video0 application2");
// Chromium's re-offer after an ICE restart, its credentials new.
const std::string kChromiumRestart = fixture("chromium-reoffer-ice-restart.sdp");

struct ReofferCase {
  const char* name;
  std::string firstAnswer;
  std::vector<std::string> reoffers;  // applied and answered in turn; the last answer is checked
  std::string videoLine, audioLine;   // the answer's m= lines
  std::string rtxLine;                // its video fmtp: RTX with the offer's number for it, then in force
  std::string bundle;                 // its BUNDLE group
  bool audioSends;
};

void PrintTo(const ReofferCase& c, std::ostream* os) { *os << c.name; }

class ReofferTest : public ::testing::TestWithParam<ReofferCase> {};

TEST_P(ReofferTest, AnswersWithTheOfferedNumbersAndKeepsTracksAndTransport) {
  const auto& c = GetParam();
  auto pc = offered();
  const std::string offer = *pc->localDescriptionText();
  ASSERT_TRUE(pc->setRemoteDescription({SdpType::Answer, c.firstAnswer}));
  std::string answer;
  for (const auto& reoffer : c.reoffers) {
    auto st = pc->setRemoteDescription({SdpType::Offer, reoffer});
    ASSERT_TRUE(st) << st.error().message();
    auto created = pc->createAnswer();
    ASSERT_TRUE(created) << created.error().message();
    st = pc->setLocalDescription(*created);
    ASSERT_TRUE(st) << st.error().message() << "\n" << created->sdp;
    answer = created->sdp;
  }
  const auto video = section(answer, "video");
  const auto audio = section(answer, "audio");
  ASSERT_FALSE(video.empty());
  ASSERT_FALSE(audio.empty());
  EXPECT_EQ(video.front(), c.videoLine);
  EXPECT_EQ(audio.front(), c.audioLine);
  const auto fmtps = starting(video, "a=fmtp:");
  EXPECT_NE(std::find(fmtps.begin(), fmtps.end(), c.rtxLine), fmtps.end()) << c.rtxLine;
  EXPECT_EQ(pc->localTracks()[0]->rtxPayloadType(), std::stoi(c.rtxLine.substr(7)));
  EXPECT_EQ(group(answer), c.bundle);
  // The same tracks, certificate, DTLS role and ICE credentials as at the start.
  const auto all = lines(answer);
  for (const char* prefix : {"a=fingerprint:", "a=ice-ufrag:", "a=ice-pwd:"}) {
    auto want = starting(lines(offer), prefix);
    auto got = starting(all, prefix);
    ASSERT_FALSE(got.empty()) << prefix;
    for (const auto& l : got) EXPECT_EQ(l, want.front()) << prefix;
  }
  EXPECT_EQ(starting(section(answer, "video"), "a=ssrc:"), starting(section(offer, "video"), "a=ssrc:"));
  for (const auto& l : starting(all, "a=setup:")) EXPECT_EQ(l, "a=setup:passive");
  auto tracks = pc->localTracks();
  EXPECT_TRUE(tracks[0]->sending());
  EXPECT_EQ(tracks[1]->sending(), c.audioSends);
  // The tracks' identity follows the numbers in force.
  const auto pt = std::stoi(c.videoLine.substr(c.videoLine.find("SAVPF ") + 6));  // the codec's, before RTX's
  EXPECT_EQ(tracks[0]->streamIdentity()->payloadType, pt);
  EXPECT_EQ(tracks[0]->streamIdentity()->ssrc, tracks[0]->ssrc());
  pc->close();
}

INSTANTIATE_TEST_SUITE_P(
    Reoffers, ReofferTest,
    ::testing::Values(
        // aiortc's own offer after it answered ours: H.264 on 99 (and 101), Opus on 96.
        ReofferCase{"AiortcNewPayloadTypes", fixture("aiortc-answer.sdp"), {kAiortcReoffer},
                    "m=video 9 UDP/TLS/RTP/SAVPF 99 100", "m=audio 9 UDP/TLS/RTP/SAVPF 96", "a=fmtp:100 apt=99",
                    "a=group:BUNDLE video0 audio1 application2", true},
        ReofferCase{"AiortcAudioDisabled", fixture("aiortc-answer.sdp"), {kAiortcAudioDisabled},
                    "m=video 9 UDP/TLS/RTP/SAVPF 99 100", "m=audio 0 UDP/TLS/RTP/SAVPF 96", "a=fmtp:100 apt=99",
                    "a=group:BUNDLE video0 application2", false},
        ReofferCase{"AiortcAudioReenabled", fixture("aiortc-answer.sdp"), {kAiortcAudioDisabled, kAiortcReoffer},
                    "m=video 9 UDP/TLS/RTP/SAVPF 99 100", "m=audio 9 UDP/TLS/RTP/SAVPF 96", "a=fmtp:100 apt=99",
                    "a=group:BUNDLE video0 audio1 application2", true},
        // Chromium with its audio transceiver stopped: port 0, out of its bundle.
        ReofferCase{"ChromiumAudioStopped", fixture("chromium-answer.sdp"), {fixture("chromium-reoffer-audio-stopped.sdp")},
                    "m=video 9 UDP/TLS/RTP/SAVPF 96 115", "m=audio 0 UDP/TLS/RTP/SAVPF 111", "a=fmtp:115 apt=96",
                    "a=group:BUNDLE video0 application2", false}),
    [](const auto& info) { return std::string(info.param.name); });

// An ICE restart: webrtcbin 1.22 as the answerer keeps its own credentials
// (it has no way to renew them), takes the offerer's new ones, and the
// answer otherwise stays what it was.
TEST(WebrtcNegotiation, IceRestartReofferIsAnswered) {
  auto pc = offered();
  ASSERT_TRUE(pc->setRemoteDescription({SdpType::Answer, fixture("chromium-answer-2.sdp")}));
  ASSERT_TRUE(pc->setRemoteDescription({SdpType::Offer, kChromiumRestart}));
  auto answer = pc->createAnswer();
  ASSERT_TRUE(answer) << answer.error().message();
  ASSERT_TRUE(pc->setLocalDescription(*answer));
  EXPECT_EQ(section(answer->sdp, "video").front(), "m=video 9 UDP/TLS/RTP/SAVPF 96 115");
  EXPECT_EQ(group(answer->sdp), "a=group:BUNDLE video0 audio1 application2");
  pc->close();
}

// Simulcast of the video in three layers, f (the track) over h and q.
std::shared_ptr<PeerConnection> offeredSimulcast() {
  auto c = bridgeConfig();
  c.tracks[0].simulcastRids = {"f", "h", "q"};
  auto pc = newPeerConnection(c);
  EXPECT_TRUE(pc) << pc.error().message();
  auto offer = (*pc)->createOffer();
  EXPECT_TRUE(offer);
  EXPECT_TRUE((*pc)->setLocalDescription(*offer));
  return *pc;
}

// Janus's answer with `lines` in its video section.
std::string janusVideoWith(const std::string& lines) {
  return replaced(fixture("janus-answer.sdp"), "a=rtpmap:96 H264/90000\r\n", "a=rtpmap:96 H264/90000\r\n" + lines);
}

const std::string kExtensions =
    "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\na=extmap:2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n";
const std::string kRecvRids = "a=rid:f recv\r\na=rid:h recv\r\na=rid:q recv\r\n";

struct SimulcastCase {
  const char* name;
  std::string answer;
  bool accepted;
  std::vector<bool> sending;  // f (the track), h, q
};

void PrintTo(const SimulcastCase& c, std::ostream* os) { *os << c.name; }

class SimulcastAnswerTest : public ::testing::TestWithParam<SimulcastCase> {};

TEST_P(SimulcastAnswerTest, EachLayerSendsOnlyWhereTheAnswerReceivesItsRid) {
  const auto& c = GetParam();
  auto pc = offeredSimulcast();
  auto st = pc->setRemoteDescription({SdpType::Answer, c.answer});
  ASSERT_TRUE(st) << st.error().message();
  const auto video = pc->localTracks()[0];
  EXPECT_EQ(video->simulcastAccepted(), c.accepted);
  std::vector<bool> sending{video->sending()};
  for (const auto& layer : video->simulcastLayers()) {
    sending.push_back(layer->sending());
    EXPECT_EQ(layer->simulcastAccepted(), c.accepted);
  }
  EXPECT_EQ(sending, c.sending);
  pc->close();
}

INSTANTIATE_TEST_SUITE_P(
    Answers, SimulcastAnswerTest,
    ::testing::Values(
        SimulcastCase{"AllReceived", janusVideoWith(kExtensions + kRecvRids + "a=simulcast:recv f;h;q\r\n"), true,
                      {true, true, true}},
        SimulcastCase{"OnePaused", janusVideoWith(kExtensions + kRecvRids + "a=simulcast:recv f;~h;q\r\n"), true,
                      {true, false, true}},
        SimulcastCase{"TopPaused", janusVideoWith(kExtensions + kRecvRids + "a=simulcast:recv ~f;h;q\r\n"), true,
                      {false, true, true}},
        SimulcastCase{"OneMissing",
                      janusVideoWith(kExtensions + "a=rid:f recv\r\na=rid:h recv\r\na=simulcast:recv f;h\r\n"),
                      true, {true, true, false}},
        SimulcastCase{"RidLineMissing",
                      janusVideoWith(kExtensions + "a=rid:f recv\r\na=rid:q recv\r\na=simulcast:recv f;h;q\r\n"),
                      true, {true, false, true}},
        SimulcastCase{"Alternatives", janusVideoWith(kExtensions + kRecvRids + "a=simulcast:recv f;x,q\r\n"), true,
                      {true, false, true}},
        SimulcastCase{"AllPaused", janusVideoWith(kExtensions + kRecvRids + "a=simulcast:recv ~f;~h;~q\r\n"), false,
                      {true, false, false}},
        // Without the rtp-stream-id extension the layers could not be told apart.
        SimulcastCase{"NoRidExtension",
                      janusVideoWith("a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n" + kRecvRids +
                                     "a=simulcast:recv f;h;q\r\n"),
                      false, {true, false, false}},
        SimulcastCase{"NoSimulcastLine", fixture("janus-answer.sdp"), false, {true, false, false}},
        SimulcastCase{"RejectedVideo",
                      replaced(replaced(kJanusDeclined, "a=rtpmap:96 H264/90000\r\n",
                                        "a=rtpmap:96 H264/90000\r\n" + kExtensions + kRecvRids +
                                            "a=simulcast:recv f;h;q\r\n"),
                               "m=video 9 UDP/TLS/RTP/SAVPF 96", "m=video 0 UDP/TLS/RTP/SAVPF 96"),
                      true, {false, false, false}}),
    [](const auto& info) { return std::string(info.param.name); });

// A later answer decides anew: simulcast stops, the track goes on alone.
TEST(WebrtcNegotiation, ReofferedAnswerWithoutSimulcastStopsTheLayers) {
  auto pc = offeredSimulcast();
  ASSERT_TRUE(pc->setRemoteDescription(
      {SdpType::Answer, janusVideoWith(kExtensions + kRecvRids + "a=simulcast:recv f;h;q\r\n")}));
  const auto video = pc->localTracks()[0];
  ASSERT_TRUE(video->simulcastAccepted());
  auto reoffer = pc->createOffer();
  ASSERT_TRUE(reoffer) << reoffer.error().message();
  EXPECT_NE(reoffer->sdp.find("a=simulcast:send f;h;q\r\n"), std::string::npos);
  ASSERT_TRUE(pc->setLocalDescription(*reoffer));
  auto st = pc->setRemoteDescription({SdpType::Answer, replaced(fixture("janus-answer.sdp"), "o=- 1797840493615046 1",
                                                                 "o=- 1797840493615046 2")});
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(video->simulcastAccepted());
  EXPECT_TRUE(video->sending());
  for (const auto& layer : video->simulcastLayers()) EXPECT_FALSE(layer->sending());
  pc->close();
}

TEST(WebrtcNegotiation, BeforeAnyAnswerNoTrackSends) {
  auto pc = offered();
  for (const auto& track : pc->localTracks()) EXPECT_FALSE(track->sending()) << track->id();
  pc->close();
}

}  // namespace
}  // namespace sorrel::webrtc
