// The webrtcbin stack without a network: what its offers say and how it
// behaves before and after close. (Gathering and connecting run in the
// integration tests, inside a network namespace.)

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

#include "sorrel/sdp_exchange.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::webrtc {
namespace {

// The input every test here starts from: video as payload type 96 with retransmission as 97, Opus
// as 111, and one data channel. Tests that need something else alter their own copy. The tracks
// stay in this order, so tests take localTracks()[0] as video and [1] as audio.
PeerConnectionConfig config(const std::string& videoMime) {
  PeerConnectionConfig c;
  // The TURN user and password hold ':' and '@', the delimiters of a URI's user info, so they
  // would break a TURN URI they were pasted into unescaped.
  c.iceServers = {{{"stun:10.77.0.2:3478"}, "", ""}, {{"turn:10.77.0.2:3478"}, "u:ser", "p@ss"}};
  RetransmissionInit rtx;
  rtx.rtxPayloadType = 97;
  c.tracks = {{"video", "stream", {videoMime, 90000, 0, {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}}, 96}, rtx, {}},
              {"audio", "stream", {"audio/opus", 48000, 2, {}, 111}, std::nullopt, {}}};
  c.dataChannel = DataChannelInit{"data", 0, true, true};
  return c;
}

std::vector<std::string> lines(const std::string& sdp) {
  std::vector<std::string> out;
  std::istringstream in(sdp);
  for (std::string line; std::getline(in, line);) {
    // getline splits at '\n' only; dropping the '\r' lets expectations be written without line
    // endings.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(line);
  }
  return out;
}

std::vector<std::string> linesStartingWith(const std::string& sdp, const std::string& prefix) {
  std::vector<std::string> out;
  for (auto& l : lines(sdp)) {
    // rfind with position 0 matches only at the start of the line. Matches keep their SDP order,
    // so comparing the result with a vector checks order as well as content.
    if (l.rfind(prefix, 0) == 0) out.push_back(l);
  }
  return out;
}

class WebrtcOfferTest : public ::testing::TestWithParam<std::string> {};

TEST_P(WebrtcOfferTest, OfferCarriesExactlyTheConfiguredCodecs) {
  const std::string mime = GetParam();
  const std::string name = mime.substr(mime.find('/') + 1);
  auto pc = newPeerConnection(config(mime));
  ASSERT_TRUE(pc) << pc.error().message();
  auto offer = (*pc)->createOffer();
  ASSERT_TRUE(offer) << offer.error().message();
  const std::string& sdp = offer->sdp;
  EXPECT_EQ(offer->type, SdpType::Offer);
  // Checked on the raw text because lines() strips the '\r' and would hide its absence.
  EXPECT_NE(sdp.find("\r\n"), std::string::npos);

  // Port 9 is the usual placeholder while no candidate is known. The later sections carry port 0,
  // as BUNDLE offers sections that exist only on the first one's transport.
  EXPECT_EQ(linesStartingWith(sdp, "m="),
            (std::vector<std::string>{"m=video 9 UDP/TLS/RTP/SAVPF 96 97", "m=audio 0 UDP/TLS/RTP/SAVPF 111",
                                      "m=application 0 UDP/DTLS/SCTP webrtc-datachannel"}));
  EXPECT_EQ(linesStartingWith(sdp, "a=rtpmap:"),
            (std::vector<std::string>{"a=rtpmap:96 " + name + "/90000", "a=rtpmap:97 rtx/90000",
                                      "a=rtpmap:111 opus/48000/2"}));
  EXPECT_EQ(linesStartingWith(sdp, "a=rtcp-fb:"),
            (std::vector<std::string>{"a=rtcp-fb:96 nack", "a=rtcp-fb:96 nack pli", "a=rtcp-fb:96 goog-remb"}));
  // RTX (RFC 4588) as browsers offer it: after the codec's lines.
  EXPECT_EQ(linesStartingWith(sdp, "a=fmtp:"), (std::vector<std::string>{"a=fmtp:97 apt=96"}));
  const auto all = lines(sdp);
  // Gives a line's index, or all.size() when it is missing. With N lines and both sides missing,
  // the checks below compare N with N + 1 and still fail.
  const auto at = [&](const std::string& line) { return std::find(all.begin(), all.end(), line) - all.begin(); };
  EXPECT_EQ(at("a=rtpmap:97 rtx/90000"), at("a=rtcp-fb:96 goog-remb") + 1);
  EXPECT_EQ(at("a=fmtp:97 apt=96"), at("a=rtpmap:97 rtx/90000") + 1);
  EXPECT_EQ(linesStartingWith(sdp, "a=sendrecv").size(), 2u);  // webrtcbin writes none for data

  // Every packet leaves with the SSRC the offer announces for its track.
  auto tracks = (*pc)->localTracks();
  ASSERT_EQ(tracks.size(), 2u);
  EXPECT_EQ(tracks[0]->id(), "video");
  EXPECT_EQ(tracks[1]->id(), "audio");
  for (const auto& track : tracks) {
    // The space after the SSRC keeps 12 from matching 123, and the one after "stream" ends the
    // stream id, leaving the track id free.
    const std::string prefix = "a=ssrc:" + std::to_string(track->ssrc()) + " msid:stream ";
    EXPECT_EQ(linesStartingWith(sdp, prefix).size(), 1u) << track->id();
  }
  EXPECT_NE(tracks[0]->ssrc(), tracks[1]->ssrc());
  // The RTX stream paired with the video's, with the same cname and msid.
  ASSERT_TRUE(tracks[0]->rtxSsrc());
  // Only the video track was configured with a retransmission payload type, so audio must have no
  // second SSRC.
  EXPECT_FALSE(tracks[1]->rtxSsrc());
  const std::string video = std::to_string(tracks[0]->ssrc()), rtx = std::to_string(*tracks[0]->rtxSsrc());
  EXPECT_NE(rtx, video);
  EXPECT_EQ(linesStartingWith(sdp, "a=ssrc-group:"), (std::vector<std::string>{"a=ssrc-group:FID " + video + " " + rtx}));
  std::vector<std::string> videoAttributes, rtxAttributes;
  // Cuts off "a=ssrc:" (7 characters), the SSRC and the space after it, hence 8 plus the number's
  // length. What remains no longer depends on the SSRC, so the two streams' attributes can be
  // compared directly.
  for (const auto& l : linesStartingWith(sdp, "a=ssrc:" + video + " ")) videoAttributes.push_back(l.substr(8 + video.size()));
  for (const auto& l : linesStartingWith(sdp, "a=ssrc:" + rtx + " ")) rtxAttributes.push_back(l.substr(8 + rtx.size()));
  EXPECT_EQ(videoAttributes.size(), 2u);  // msid, cname
  EXPECT_EQ(rtxAttributes, videoAttributes);
  // The group line has to come before the first attribute line of the video SSRC it names.
  EXPECT_LT(at("a=ssrc-group:FID " + video + " " + rtx), at("a=ssrc:" + video + " " + videoAttributes[0]));
  // One stream: nothing of simulcast.
  for (const char* prefix : {"a=rid", "a=simulcast", "a=extmap"}) EXPECT_EQ(linesStartingWith(sdp, prefix).size(), 0u);
  EXPECT_TRUE(tracks[0]->simulcastLayers().empty());
  ASSERT_TRUE((*pc)->dataChannel());
  EXPECT_EQ((*pc)->dataChannel()->label(), "data");
  (*pc)->close();
}

// The suffix drops the six characters of "video/", giving H264 and VP8, since gtest does not allow
// a slash in a parameter name.
INSTANTIATE_TEST_SUITE_P(VideoCodecs, WebrtcOfferTest, ::testing::Values("video/H264", "video/VP8"),
                         [](const auto& info) { return info.param.substr(6); });

TEST(WebrtcPeerConnection, SimulcastOfferNamesEachLayerInTheVideoSection) {
  auto c = config("video/H264");
  c.tracks[0].simulcastRids = {"f", "h", "q"};
  auto pc = newPeerConnection(c);
  ASSERT_TRUE(pc) << pc.error().message();
  auto offer = (*pc)->createOffer();
  ASSERT_TRUE(offer) << offer.error().message();
  // The video section's lines: from its "m=" to the next.
  std::vector<std::string> video;
  bool inVideo = false;
  for (const auto& l : lines(offer->sdp)) {
    // Each "m=" line sets the flag afresh, so the audio section switches it off again, and the
    // session lines before the first "m=" are never collected.
    if (l.rfind("m=", 0) == 0) inVideo = l.rfind("m=video", 0) == 0;
    if (inVideo) video.push_back(l);
  }
  std::vector<std::string> simulcastLines;
  for (const auto& l : video) {
    if (l.rfind("a=rid", 0) == 0 || l.rfind("a=simulcast", 0) == 0 || l.rfind("a=extmap", 0) == 0) simulcastLines.push_back(l);
  }
  // Sorting leaves the order of these lines within the section open; the order of the rids inside
  // a=simulcast is still checked.
  std::sort(simulcastLines.begin(), simulcastLines.end());
  EXPECT_EQ(simulcastLines, (std::vector<std::string>{"a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid",
                                                      "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id",
                                                      "a=rid:f send", "a=rid:h send", "a=rid:q send",
                                                      "a=simulcast:send f;h;q"}));
  // The audio section offers no simulcast.
  EXPECT_EQ(linesStartingWith(offer->sdp, "a=rid").size(), 3u);
  // The layers below the top one, each with an SSRC of its own that the
  // offer does not announce (the answerer learns them from the rids).
  auto tracks = (*pc)->localTracks();
  const auto layers = tracks[0]->simulcastLayers();
  // Three rids give two layers: the track itself carries "f", the first rid, and the list holds
  // only "h" and "q".
  ASSERT_EQ(layers.size(), 2u);
  // Starts with the SSRCs of video, its RTX and audio. Each layer's SSRC is added once checked, so
  // the second layer is also compared with the first.
  std::vector<std::uint32_t> ssrcs{tracks[0]->ssrc(), *tracks[0]->rtxSsrc(), tracks[1]->ssrc()};
  for (const auto& layer : layers) {
    EXPECT_EQ(std::count(ssrcs.begin(), ssrcs.end(), layer->ssrc()), 0);
    EXPECT_EQ(linesStartingWith(offer->sdp, "a=ssrc:" + std::to_string(layer->ssrc())).size(), 0u);
    EXPECT_FALSE(layer->sending());
    EXPECT_FALSE(layer->rtxSsrc());
    ssrcs.push_back(layer->ssrc());
  }
  EXPECT_EQ(layers[0]->id(), "video/h");
  EXPECT_EQ(layers[1]->id(), "video/q");
  // No answer has been applied yet, so the offer alone must not count as acceptance.
  EXPECT_FALSE(tracks[0]->simulcastAccepted());
  (*pc)->close();
}

TEST(WebrtcPeerConnection, RejectsSimulcastRidsItCannotOffer) {
  // Creation itself must fail, before any offer is asked for. The last rid has 17 characters,
  // while a one-byte header extension element carries at most 16 bytes.
  const std::vector<std::vector<std::string>> bad = {
      {"f"},                                // one layer is no simulcast
      {"f", "h", "q", "e", "x"},            // more than four
      {"f", "f"},                           // twice the same
      {"f", ""},                            // empty
      {"f", "h q"},                         // a space would split the simulcast line
      {"f", "abcdefghijklmnopq"},           // longer than a one-byte header extension
  };
  for (const auto& rids : bad) {
    auto c = config("video/H264");
    c.tracks[0].simulcastRids = rids;
    EXPECT_FALSE(newPeerConnection(c)) << rids.size() << " " << rids.back();
  }
}

TEST(WebrtcPeerConnection, WritesBeforeTheTransportIsUpAreDroppedAndSucceed) {
  auto pc = newPeerConnection(config("video/H264"));
  ASSERT_TRUE(pc);
  rtp::Packet packet;
  // Payload type 100 is none of the configured 96, 97 and 111, and the write must still report
  // success.
  packet.payloadType = 100;
  packet.payload = base::SharedBytes(base::Buffer(1000, 0x41));
  for (int i = 0; i < 100; ++i) {
    packet.sequenceNumber = static_cast<std::uint16_t>(i);
    EXPECT_TRUE((*pc)->localTracks()[0]->writeRTP(packet));
  }
}

TEST(WebrtcPeerConnection, CloseEndsWaitsAndOperations) {
  auto pc = newPeerConnection(config("video/VP8"));
  ASSERT_TRUE(pc);
  // Taken before close to prove that a waiter already holding it is released; the one fetched
  // after close must be fired from the start.
  auto gathered = (*pc)->gatheringComplete();
  EXPECT_FALSE(gathered.fired());
  (*pc)->close();
  (*pc)->close();  // idempotent
  EXPECT_TRUE(gathered.fired());
  EXPECT_TRUE((*pc)->gatheringComplete().fired());
  EXPECT_FALSE((*pc)->createOffer());
  EXPECT_FALSE((*pc)->localDescriptionText());
  // The channel object can still be reached after close, but sending on it fails, whereas a track
  // write below still succeeds.
  EXPECT_FALSE((*pc)->dataChannel()->sendBinary(std::vector<std::uint8_t>{1}));
  rtp::Packet packet;
  EXPECT_TRUE((*pc)->localTracks()[0]->writeRTP(packet));  // like a track without binding
}

TEST(WebrtcPeerConnection, RejectsBadIceServerUrls) {
  auto c = config("video/H264");
  // Only the second server is broken, a scheme without a host, so the valid STUN entry before it
  // must not hide the error. The message has to quote the offending URL.
  c.iceServers[1].urls = {"turn:"};
  auto pc = newPeerConnection(c);
  ASSERT_FALSE(pc);
  EXPECT_EQ(pc.error().message(), "invalid ICE server URL: turn:");
}

TEST(WebrtcPeerConnection, InvalidRemoteDescriptionIsAnError) {
  auto pc = newPeerConnection(config("video/H264"));
  ASSERT_TRUE(pc);
  // The text holds no SDP line and no local offer was set; the failure must come back in the
  // result.
  EXPECT_FALSE((*pc)->setRemoteDescription({SdpType::Answer, "garbage"}));
}

}  // namespace
}  // namespace sorrel::webrtc
