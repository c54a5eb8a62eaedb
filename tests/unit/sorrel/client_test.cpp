// The client above the webrtc stack, on a fake stack. The call session is
// real; its link dials a closed port on 127.0.0.1, so no call can start.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "fake_peer_connection.h"
#include "sorrel/sdp_exchange.h"
#include "sorrel/client_builder.h"

namespace sorrel {
namespace {

using testing::FakePeerConnection;
using testing::RecordingLogger;

// Supplies fixed credentials and one STUN and one TURN address. The endpoint and the server lists
// are public fields, so a test can change them before it hands the config to newClientWith.
class FakeConfig final : public base::ClientConfigInterface {
 public:
  std::string getAuthToken() const override { return "token"; }
  std::string getClientID() const override { return "client"; }
  std::string getConfID() const override { return "conf"; }
  std::string getSigEndpoint() const override { return endpoint; }
  std::string getDisplayname() const override { return "Feed"; }
  std::vector<std::string> getStunServers() const override { return stun; }
  std::string getTurnServerPassword() const override { return "secret"; }
  std::vector<std::string> getTurnServerURLs() const override { return turn; }
  std::string getTurnServerUsername() const override { return "user"; }

  std::string endpoint = "ws://127.0.0.1:1/tarn";
  std::vector<std::string> stun{"stun:stun.example.net:3478"};
  std::vector<std::string> turn{"turn:turn.example.net:3478?transport=udp"};
};

// Keeps hold of the fake stack and the logger next to the client that uses them, so a test can
// fire events through pc and then read what was sent or logged.
struct Built {
  std::unique_ptr<Client> client;
  std::shared_ptr<FakePeerConnection> pc;
  std::shared_ptr<RecordingLogger> logger;
};

// Makes a client on a fake stack; a null config means the default FakeConfig. The factory stores
// the fake in b.pc as well as returning it, so the test and the client work on the same object. On
// failure b.client stays null and the test is marked as failed.
Built build(std::vector<ClientOption> options = {}, std::shared_ptr<FakeConfig> config = nullptr) {
  Built b;
  b.logger = std::make_shared<RecordingLogger>();
  auto factory = [&b](const webrtc::PeerConnectionConfig& c) -> base::Result<std::shared_ptr<webrtc::PeerConnection>> {
    b.pc = std::make_shared<FakePeerConnection>(c);
    return b.pc;
  };
  auto client = newClientWith(config ? config : std::make_shared<FakeConfig>(), std::move(options), factory, b.logger);
  // gtest evaluates the streamed text only when the check fails, so error() is not called on a
  // successful result.
  EXPECT_TRUE(client) << client.error().message();
  if (client) b.client = std::move(*client);
  return b;
}

// Gives the whole expected log line, including the newline at its end, for example "ICE Connection
// State has changed: failed\n".
std::string stateLine(const char* name) { return std::string("ICE Connection State has changed: ") + name + "\n"; }

struct StackCase {
  const char* name;
  std::vector<ClientOption> options;
  const char* videoMime;
  bool sendOnly;
};

class StackConfigTest : public ::testing::TestWithParam<StackCase> {};

TEST_P(StackConfigTest, BuildsTheStackWithTheSpecifiedSettings) {
  const auto& c = GetParam();
  auto b = build(c.options);
  ASSERT_TRUE(b.client);
  // The expected codec flag is derived from the MIME type, so each case states the codec just
  // once.
  EXPECT_EQ(b.client->useH264Codec, std::string(c.videoMime) == "video/H264");
  EXPECT_EQ(b.client->sendOnly, c.sendOnly);
  // These four hold in every case of the table, whatever options are given.
  EXPECT_TRUE(b.client->sfuCapable && b.client->sendPong && b.client->useConfProtocol &&
              b.client->sendMessagesViaTARN);

  const auto& cfg = b.pc->config;
  // Later checks index the tracks by position: video first, then audio. ASSERT stops the test here
  // if the count is wrong, before an index could run past the end.
  ASSERT_EQ(cfg.tracks.size(), 2u);
  const auto& video = cfg.tracks[0];
  const auto& audio = cfg.tracks[1];
  EXPECT_EQ(video.id, "video");
  EXPECT_EQ(audio.id, "audio");
  // Both tracks carry the same non-empty stream id, which is how WebRTC groups audio and video
  // into one stream for the receiver.
  EXPECT_EQ(video.streamId, audio.streamId);
  EXPECT_FALSE(video.streamId.empty());
  EXPECT_EQ(video.codec.mimeType, c.videoMime);
  EXPECT_EQ(video.codec.clockRate, 90000u);
  EXPECT_EQ(video.codec.channels, 0);
  EXPECT_EQ(video.codec.payloadType, 96);
  ASSERT_EQ(video.codec.feedback.size(), 3u);
  // Type and parameter are joined so one comparison covers both; "nack/" means nack with an empty
  // parameter, distinct from "nack/pli".
  EXPECT_EQ(video.codec.feedback[0].type + "/" + video.codec.feedback[0].parameter, "nack/");
  EXPECT_EQ(video.codec.feedback[1].type + "/" + video.codec.feedback[1].parameter, "nack/pli");
  EXPECT_EQ(video.codec.feedback[2].type + "/" + video.codec.feedback[2].parameter, "goog-remb/");
  EXPECT_EQ(audio.codec.mimeType, "audio/opus");
  EXPECT_EQ(audio.codec.clockRate, 48000u);
  EXPECT_EQ(audio.codec.channels, 2);
  EXPECT_EQ(audio.codec.payloadType, 111);
  EXPECT_TRUE(audio.codec.feedback.empty());

  // The STUN entry comes first and has no user name. Only the TURN entry carries the credentials
  // from the config.
  ASSERT_EQ(cfg.iceServers.size(), 2u);
  EXPECT_EQ(cfg.iceServers[0].urls, std::vector<std::string>{"stun:stun.example.net:3478"});
  EXPECT_EQ(cfg.iceServers[0].username, "");
  EXPECT_EQ(cfg.iceServers[1].urls, std::vector<std::string>{"turn:turn.example.net:3478?transport=udp"});
  EXPECT_EQ(cfg.iceServers[1].username, "user");
  EXPECT_EQ(cfg.iceServers[1].credential, "secret");

  ASSERT_TRUE(cfg.dataChannel);
  EXPECT_EQ(cfg.dataChannel->label, "data");
  EXPECT_EQ(cfg.dataChannel->id, 0);
  // A negotiated channel is not announced in-band, so both peers must create it with the same id,
  // here 0.
  EXPECT_TRUE(cfg.dataChannel->negotiated);
  EXPECT_TRUE(cfg.dataChannel->ordered);
  EXPECT_EQ(cfg.rtcpReportInterval, std::chrono::milliseconds(1000));
}

INSTANTIATE_TEST_SUITE_P(Options, StackConfigTest,
                         ::testing::Values(StackCase{"NoOptions", {}, "video/VP8", false},
                                           StackCase{"H264AndSendOnly", {withH264Codec(), withSendOnly()},
                                                     "video/H264", true},
                                           StackCase{"H264Only", {withH264Codec()}, "video/H264", false}),
                         [](const auto& info) { return std::string(info.param.name); });

// The entries are positional: STUN stays at index 0 and TURN at index 1 even when their URL lists
// are empty.
TEST(Client, EmptyIceListsStillGiveTwoEntries) {
  auto config = std::make_shared<FakeConfig>();
  config->stun.clear();
  config->turn.clear();
  auto b = build({}, config);
  ASSERT_EQ(b.pc->config.iceServers.size(), 2u);
  EXPECT_TRUE(b.pc->config.iceServers[0].urls.empty());
  EXPECT_TRUE(b.pc->config.iceServers[1].urls.empty());
}

// The factory's error must come back with its text unchanged, and not as a client without a stack.
TEST(Client, StackErrorsAreReturnedAndNoClientIsMade) {
  auto factory = [](const webrtc::PeerConnectionConfig&) -> base::Result<std::shared_ptr<webrtc::PeerConnection>> {
    return base::fail("stack says no");
  };
  auto client = newClientWith(std::make_shared<FakeConfig>(), {}, factory, std::make_shared<RecordingLogger>());
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().message(), "stack says no");
}

TEST(Client, UnparsableSignalingEndpointIsReturned) {
  auto config = std::make_shared<FakeConfig>();
  config->endpoint = "::not a url";
  // No client comes back from this build, so the fake is kept here to let the test count its
  // closes afterwards.
  std::shared_ptr<FakePeerConnection> pc;
  auto factory = [&](const webrtc::PeerConnectionConfig& c) -> base::Result<std::shared_ptr<webrtc::PeerConnection>> {
    pc = std::make_shared<FakePeerConnection>(c);
    return pc;
  };
  auto client = newClientWith(config, {}, factory, std::make_shared<RecordingLogger>());
  ASSERT_FALSE(client);
  EXPECT_FALSE(client.error().message().empty());
  EXPECT_EQ(pc->closes, 1);  // the stack built before is closed again
}

TEST(Client, ConnectedHandlerRegisteredTwiceKeepsTheSecond) {
  auto b = build();
  int first = 0, second = 0;
  b.client->setConnectedHandler([&](bool, std::shared_ptr<rtp::RTPWriter>, std::shared_ptr<rtp::RTPWriter>) { ++first; });
  b.client->setConnectedHandler(
      [&](bool connected, std::shared_ptr<rtp::RTPWriter> video, std::shared_ptr<rtp::RTPWriter> audio) {
        ++second;
        EXPECT_TRUE(connected);
        // The writers given to the handler are the stack's own local tracks, compared by pointer.
        EXPECT_EQ(video, b.pc->video);
        EXPECT_EQ(audio, b.pc->audio);
      });
  // The counts are read right after this call without waiting, so the client has to run the
  // connected handler before the state callback returns.
  b.pc->iceHandler(webrtc::IceConnectionState::Connected);
  EXPECT_EQ(first, 0);
  EXPECT_EQ(second, 1);
}

TEST(Client, EveryTransitionIntoConnectedCallsTheHandlerAndEveryStateIsLogged) {
  auto b = build();
  int connected = 0;
  b.client->setConnectedHandler([&](bool, auto, auto) { ++connected; });
  using S = webrtc::IceConnectionState;
  // Connected is entered twice, from Checking and from Disconnected, which gives two calls. Failed
  // and Closed add none, but all six states are logged.
  for (S s : {S::Checking, S::Connected, S::Disconnected, S::Connected, S::Failed, S::Closed}) b.pc->iceHandler(s);
  EXPECT_EQ(connected, 2);
  const auto lines = b.logger->linesStartingWith("ICE Connection State");
  ASSERT_EQ(lines.size(), 6u);
  const char* names[] = {"checking", "connected", "disconnected", "connected", "failed", "closed"};
  for (std::size_t i = 0; i < 6; ++i) {
    EXPECT_EQ(lines[i].first, base::LogLevel::Info);
    EXPECT_EQ(lines[i].second, stateLine(names[i]));
  }
}

struct IceSequenceCase {
  const char* name;
  std::vector<webrtc::IceConnectionState> states;
  int connectedCalls;
};

// gtest finds this by argument-dependent lookup, so it must stay in the namespace of
// IceSequenceCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const IceSequenceCase& c, std::ostream* os) { *os << c.name; }

class IceSequenceTest : public ::testing::TestWithParam<IceSequenceCase> {};

// Runs one list of states through a fresh client and counts the handler calls. The log count is
// compared with the list's length, so states that do not call the handler must still be logged.
TEST_P(IceSequenceTest, OnlyATransitionFromNotConnectedCallsTheHandler) {
  const auto& c = GetParam();
  auto b = build();
  int connected = 0;
  b.client->setConnectedHandler([&](bool, auto, auto) { ++connected; });
  for (auto s : c.states) b.pc->iceHandler(s);
  EXPECT_EQ(connected, c.connectedCalls);
  EXPECT_EQ(b.logger->linesStartingWith("ICE Connection State").size(), c.states.size());  // every state logged
}

using S = webrtc::IceConnectionState;
// Completed counts as still connected, so moving between Connected and Completed gives one call in
// total. Disconnected and Failed end that: the next Connected calls again, even after a Checking
// in between or when the connection was lost from Completed.
INSTANTIATE_TEST_SUITE_P(
    States, IceSequenceTest,
    ::testing::Values(
        // What webrtcbin reports with Chromium as the peer, for the whole call.
        IceSequenceCase{"CompletedConnectedFlicker",
                        {S::Checking, S::Connected, S::Completed, S::Connected, S::Completed, S::Connected},
                        1},
        IceSequenceCase{"ReconnectAfterDisconnected", {S::Checking, S::Connected, S::Disconnected, S::Connected}, 2},
        IceSequenceCase{"ReconnectAfterFailed", {S::Checking, S::Connected, S::Failed, S::Checking, S::Connected}, 2},
        IceSequenceCase{"DisconnectedFromCompleted",
                        {S::Checking, S::Connected, S::Completed, S::Disconnected, S::Connected},
                        2},
        IceSequenceCase{"NeverConnected", {S::Checking, S::Failed, S::Closed}, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Client, FailedIceReportsTheMediaLostOnceThroughTheHandler) {
  auto b = build();
  std::mutex mu;
  std::condition_variable cv;
  int lost = 0;
  // The count is changed under the mutex because the report may arrive on another thread than the
  // test's.
  b.client->setMediaLostHandler([&] {
    std::lock_guard lk(mu);
    ++lost;
    cv.notify_all();
  });
  using S = webrtc::IceConnectionState;
  // The second Failed in a row must not be reported as a second loss.
  for (S s : {S::Checking, S::Connected, S::Failed, S::Failed}) b.pc->iceHandler(s);
  std::unique_lock lk(mu);
  // The predicate is checked before waiting, so a report that came before this line is not missed.
  // The ten seconds only bound a failing run.
  ASSERT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [&] { return lost > 0; }));
  EXPECT_EQ(lost, 1);
}

// With no connected handler set, the state change must still be logged and do nothing else.
TEST(Client, ConnectedWithoutHandlerOnlyLogs) {
  auto b = build();
  b.pc->iceHandler(webrtc::IceConnectionState::Connected);
  EXPECT_EQ(b.logger->linesStartingWith("ICE Connection State").size(), 1u);
}

// One incoming message and what should follow from it. The sendPong field is the client's setting,
// while pong says whether an answer is expected.
struct MessageCase {
  const char* name;
  std::string message;
  bool sendPong;
  bool pong;
  bool warning;
};

class DataChannelTest : public ::testing::TestWithParam<MessageCase> {};

TEST_P(DataChannelTest, AnswersPingsAndPassesEveryMessageOn) {
  const auto& c = GetParam();
  std::vector<ClientOption> options;
  // A ClientOption is applied to the client while it is being built, so a plain lambda can change
  // a field that has no ready-made option here.
  if (!c.sendPong) options.push_back([](Client& client) { client.sendPong = false; });
  auto b = build(std::move(options));
  std::vector<std::string> received;
  // Replaced by the next handler. If it were still called, "first" would appear in received and
  // the comparison would fail.
  b.client->setDataChannelHandler([&](const std::vector<std::uint8_t>& m) { received.emplace_back("first"); (void)m; });
  b.client->setDataChannelHandler([&](const std::vector<std::uint8_t>& m) { received.emplace_back(m.begin(), m.end()); });
  b.pc->channel->receive(c.message);
  // Each message reaches the handler once and unchanged, including pings that were answered and
  // text that could not be decoded.
  EXPECT_EQ(received, std::vector<std::string>{c.message});
  EXPECT_EQ(b.pc->channel->sentTexts(), c.pong ? std::vector<std::string>{R"({"type":"pong"})"} : std::vector<std::string>{});
  const auto warnings = b.logger->linesStartingWith("Failed to unmarshal: ");
  ASSERT_EQ(warnings.size(), c.warning ? 1u : 0u);
  if (c.warning) {
    EXPECT_EQ(warnings[0].first, base::LogLevel::Warn);
    EXPECT_EQ(warnings[0].second.back(), '\n');
  }
}

// Only the exact lower-case value ping is answered. An unknown type is valid and gives no warning,
// whereas text that is not JSON, or a type that is not a string, gives exactly one.
INSTANTIATE_TEST_SUITE_P(Messages, DataChannelTest,
                         ::testing::Values(MessageCase{"Ping", R"({"type":"ping"})", true, true, false},
                                           MessageCase{"PingWithoutPong", R"({"type":"ping"})", false, false, false},
                                           MessageCase{"UpperCasePing", R"({"type":"PING"})", true, false, false},
                                           MessageCase{"Other", R"({"type":"hello","x":1})", true, false, false},
                                           MessageCase{"NotJson", "not json", true, false, true},
                                           MessageCase{"TypeNotString", R"({"type":1})", true, false, true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Of 2000 unreadable messages the first five are logged one by one, then a single line announces
// that further ones are held back. The ping after the flood must still be answered, and the
// handler sees all 2001 messages.
TEST(Client, AFloodOfUnreadableDataChannelMessagesIsWarnedAboutAFewTimesAndCounted) {
  auto b = build();
  std::size_t passedOn = 0;
  b.client->setDataChannelHandler([&](const std::vector<std::uint8_t>&) { ++passedOn; });
  for (int i = 0; i < 2000; ++i) b.pc->channel->receive("not json " + std::to_string(i));
  b.pc->channel->receive(R"({"type":"ping"})");
  EXPECT_EQ(passedOn, 2001u);
  EXPECT_EQ(b.pc->channel->sentTexts(), std::vector<std::string>{R"({"type":"pong"})"});
  EXPECT_EQ(b.logger->linesStartingWith("Failed to unmarshal: ").size(), 5u);
  EXPECT_EQ(b.logger->linesStartingWith("Repeated warning \"Failed to unmarshal: %s\": further ones").size(), 1u);
  // destroy() writes the summary of what was held back: 2000 received less 5 logged leaves 1995.
  // The summary quotes the format string, so the %s in the expected prefix is literal text.
  b.client->destroy();
  const auto summaries = b.logger->linesStartingWith("Repeated warning \"Failed to unmarshal: %s\": 1995 more in ");
  ASSERT_EQ(summaries.size(), 1u);
  EXPECT_EQ(summaries[0].first, base::LogLevel::Warn);
}

// The pong comes from the client itself and does not depend on a message handler being set.
TEST(Client, PingIsAnsweredWithoutAHandler) {
  auto b = build();
  b.pc->channel->receive(R"({"type":"ping"})");
  EXPECT_EQ(b.pc->channel->sentTexts(), std::vector<std::string>{R"({"type":"pong"})"});
}

// Each destroy() passes a close on to the stack, so a PeerConnection has to accept being closed
// more than once.
TEST(Client, DestroyClosesThePeerConnectionAndMayBeRepeated) {
  auto b = build();
  b.client->destroy();
  EXPECT_EQ(b.pc->closes, 1);
  b.client->destroy();
  EXPECT_EQ(b.pc->closes, 2);  // closing again is harmless
}

TEST(Client, TerminateWithoutACallFails) {
  auto b = build();
  auto st = b.client->terminateCall();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "no active call");
}

TEST(Client, CallAfterDestroyReturnsAtOnceWithAnError) {
  auto b = build();
  // Marks gathering as finished, so call() cannot be held up waiting for candidates.
  b.pc->gathered.cancel();
  b.client->destroy();
  EXPECT_FALSE(b.client->call());
}

// createOffer on its own.

TEST(CreateOffer, SetsTheUnshapedOfferAndReturnsTheShapedLocalDescription) {
  FakePeerConnection pc({});
  RecordingLogger logger;
  // Gathering is already over when createOffer asks, so the ten-second limit is not used up.
  pc.gathered.cancel();
  auto text = createOffer(pc, {.sendOnly = true}, logger, std::chrono::seconds(10));
  ASSERT_TRUE(text) << text.error().message();
  // The gathering token is taken before setLocalDescription, because setting the local description
  // is what starts gathering. The text is read last, so that it includes the candidates.
  EXPECT_EQ(pc.calls, (std::vector<std::string>{"createOffer", "gatheringComplete", "setLocalDescription",
                                                "localDescriptionText"}));
  EXPECT_EQ(pc.local.sdp, pc.offerText);  // the local description is not shaped
  // Shaping puts the four capability lines at session level, before the first m= line, and turns
  // a=sendrecv into a=sendonly. The candidate line comes from localDescriptionText, which shows
  // that the shaped text is based on the local description and not on the bare offer.
  EXPECT_EQ(*text,
            "v=0\r\ns=-\r\na=sfu-capable\r\na=zelvo-datachan-capable\r\na=zelvo-datachan-keepalive\r\n"
            "a=zelvo-tarn-messaging\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendonly\r\na=candidate:1\r\n");
  EXPECT_TRUE(logger.linesStartingWith("ICE gathering").empty());
}

// The token is never cancelled here, so the wait ends by the 20 ms limit. That is not an error:
// the offer is returned with the candidates known so far, and one warning is logged.
TEST(CreateOffer, GatheringThatDoesNotEndIsBoundedAndWarned) {
  FakePeerConnection pc({});
  RecordingLogger logger;
  auto text = createOffer(pc, {}, logger, std::chrono::milliseconds(20));
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("a=candidate:1\r\n"), std::string::npos);
  const auto warnings = logger.linesStartingWith("ICE gathering not complete after 20 ms");
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].first, base::LogLevel::Warn);
}

TEST(CreateOffer, StackErrorsAreReturned) {
  FakePeerConnection pc({});
  RecordingLogger logger;
  pc.createOfferError = "no offer";
  auto text = createOffer(pc, {}, logger, std::chrono::seconds(1));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "no offer");
  // Nothing is called after the failed step, so no local description is set from a missing offer.
  EXPECT_EQ(pc.calls, std::vector<std::string>{"createOffer"});

  FakePeerConnection pc2({});
  pc2.setLocalError = "bad offer";
  text = createOffer(pc2, {}, logger, std::chrono::seconds(1));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error().message(), "bad offer");
}

// onSdpUpdate on its own, with a call session that has no active call.

struct UpdateCase {
  const char* name;
  std::string type;
  std::string setRemoteError, createAnswerError, setLocalError;
  std::vector<std::string> calls;
  std::string warning;  // exact text, empty: none
};

// unused
class SdpUpdateTest : public ::testing::TestWithParam<UpdateCase> {};

// Calls onSdpUpdate with a real call session on which no call was started, then compares the stack
// calls and the warning. Each failing step must end the sequence and log one warning that names
// the step.
TEST_P(SdpUpdateTest, AppliesAndAnswersOffersOnly) {
  const auto& c = GetParam();
  FakeConfig config;
  auto logger = std::make_shared<RecordingLogger>();
  auto call = tarnlink::Call::newCall(config, logger);
  ASSERT_TRUE(call);
  FakePeerConnection pc({});
  pc.setRemoteError = c.setRemoteError;
  pc.createAnswerError = c.createAnswerError;
  pc.setLocalError = c.setLocalError;
  onSdpUpdate(**call, pc, c.type, "offer-sdp", *logger);
  EXPECT_EQ(pc.calls, c.calls);
  // The call session dials its (unreachable) endpoint meanwhile; its
  // "Failed to connect to ... Retrying." lines are not this test's business.
  auto warnings = logger->linesStartingWith("Failed to");
  std::erase_if(warnings, [](const auto& w) { return w.second.starts_with("Failed to connect to "); });
  // The prefix match is case-sensitive, so the lower-case send failure has to be collected
  // separately from the "Failed to" lines.
  for (auto& w : logger->linesStartingWith("failed to send")) warnings.push_back(w);
  if (c.warning.empty()) {
    EXPECT_TRUE(warnings.empty());
  } else {
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].first, base::LogLevel::Warn);
    EXPECT_EQ(warnings[0].second, c.warning);
  }
  // Checked only if the remote description was accepted: it must have been applied as an offer,
  // with its text unchanged.
  if (c.calls.size() >= 1 && c.setRemoteError.empty()) {
    EXPECT_EQ(pc.remote.type, webrtc::SdpType::Offer);
    EXPECT_EQ(pc.remote.sdp, "offer-sdp");
  }
  (*call)->close();
}

// The full sequence for answering an offer. Two cases expect it: one fails in its last step, the
// other only when the answer is sent, and the warning tells them apart.
const std::vector<std::string> kAllSteps{"setRemoteDescription", "createAnswer", "setLocalDescription"};

// The type is matched exactly, so "Offer" with a capital is ignored just like an answer: no stack
// call and no warning. An empty error string lets that step succeed.
INSTANTIATE_TEST_SUITE_P(
    Updates, SdpUpdateTest,
    ::testing::Values(
        UpdateCase{"AnswerIsIgnored", "answer", "", "", "", {}, ""},
        UpdateCase{"OtherTypeIsIgnored", "Offer", "", "", "", {}, ""},
        UpdateCase{"RemoteRejected", "offer", "bad", "", "", {"setRemoteDescription"},
                   "Failed to set remote description: bad"},
        UpdateCase{"NoAnswer", "offer", "", "no", "", {"setRemoteDescription", "createAnswer"},
                   "Failed to create answer: no"},
        UpdateCase{"LocalRejected", "offer", "", "", "bad", kAllSteps, "Failed to set local description: bad"},
        // Everything applies; sending fails because no call was started.
        UpdateCase{"SendFails", "offer", "", "", "", kAllSteps, "failed to send message: no active call"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sorrel
