// TarnLink against a real WebSocket server on 127.0.0.1.

#include "tarnlink/tarnlink.h"

#include <gtest/gtest.h>

#include <atomic>

#include <future>
#include <map>
#include <thread>

#include "recording_logger.h"
#include "ws_test_server.h"

namespace tarnlink {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::kWait;
using testing::Peer;
using testing::RecordingLogger;
using testing::Server;

// Fast retries; keepalive out of the way unless a test wants it.
LinkTimings fastTimings() {
  LinkTimings t;
  t.dialTimeout = 10s;
  t.retryPause = 50ms;
  t.keepalive = 60s;
  return t;
}

struct Fixture {
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::unique_ptr<TarnLink> link;

  void open(const std::string& url, std::string token = "", LinkTimings timings = fastTimings(),
            std::shared_ptr<const TlsSettings> tls = nullptr, std::function<void()> onRedial = {}) {
    auto made = newTarnLink(url, std::move(token), std::move(tls), log, timings, std::move(onRedial));
    ASSERT_TRUE(made) << made.error().message();
    link = std::move(*made);
  }

  // The next status on the queue: the first dial attempt's at first.
  std::optional<bool> nextStatus() {
    auto s = link->connectStatusCh().pop(base::CancelToken(), base::Clock::now() + kWait);
    if (!s) return std::nullopt;
    return *s.value;
  }

  std::unique_ptr<MsgInterface> received() {
    auto m = link->rcvCh().pop(base::CancelToken(), base::Clock::now() + kWait);
    if (!m) return nullptr;
    return std::move(*m.value);
  }
};

MsgChat chat(std::string content) {
  MsgChat m;
  m.from = "client-1";
  m.to = "conf-9";
  m.data.content = std::move(content);
  return m;
}

std::string written(const MsgInterface& m) { return *writeMsg(m); }

// ---- the upgrade request -------------------------------------------------------

struct HeaderCase {
  const char* name;
  const char* token;
  std::vector<std::string> authorization;
};

class UpgradeRequestTest : public ::testing::TestWithParam<HeaderCase> {};

TEST_P(UpgradeRequestTest, IsAPlainRfc6455HandshakeWithBearerOnlyForAToken) {
  Server server;
  Fixture f;
  f.open(server.url("ws", "127.0.0.1", "/tarn/v1?room=42"), GetParam().token);
  testing::HttpRequest req;
  auto peer = server.acceptWebSocket(&req);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(f.nextStatus(), true);

  EXPECT_EQ(req.method, "GET");
  EXPECT_EQ(req.target, "/tarn/v1?room=42");
  EXPECT_EQ(req.version, "HTTP/1.1");
  EXPECT_EQ(req.values("Host"), std::vector<std::string>{"127.0.0.1:" + std::to_string(server.port())});
  ASSERT_EQ(req.values("Upgrade").size(), 1u);
  EXPECT_STRCASEEQ(req.values("Upgrade")[0].c_str(), "websocket");
  ASSERT_EQ(req.values("Connection").size(), 1u);
  EXPECT_STRCASEEQ(req.values("Connection")[0].c_str(), "upgrade");
  EXPECT_EQ(req.values("Sec-WebSocket-Version"), std::vector<std::string>{"13"});
  ASSERT_EQ(req.values("Sec-WebSocket-Key").size(), 1u);
  EXPECT_EQ(req.values("Sec-WebSocket-Key")[0].size(), 24u);  // 16 random bytes in base64
  EXPECT_TRUE(req.values("Sec-WebSocket-Protocol").empty());
  EXPECT_TRUE(req.values("Sec-WebSocket-Extensions").empty());
  EXPECT_TRUE(req.values("Cookie").empty());
  EXPECT_EQ(req.values("Authorization"), GetParam().authorization);
  // Nothing but the handshake's own headers and the Authorization header.
  EXPECT_EQ(req.headers.size(), 5u + GetParam().authorization.size());
}

INSTANTIATE_TEST_SUITE_P(
    TarnLink, UpgradeRequestTest,
    ::testing::Values(HeaderCase{"NoToken", "", {}},
                      HeaderCase{"Token", "tok-123.abc", {"Bearer tok-123.abc"}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TarnLink, NeverLogsTheBearerToken) {
  Server server;
  Fixture f;
  f.open(server.url(), "secret-token-xyz");
  {
    auto peer = server.accept();
    ASSERT_NE(peer, nullptr);
    ASSERT_TRUE(peer->readRequest());
    ASSERT_TRUE(peer->refuse(401, "Unauthorized"));
  }
  auto peer = server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  peer->closeTcp();
  ASSERT_TRUE(f.log->waitFor("read failed with: "));
  f.link->stop();
  ASSERT_FALSE(f.log->lines().empty());
  for (const auto& line : f.log->lines()) EXPECT_EQ(line.text.find("secret-token-xyz"), std::string::npos) << line.text;
}

// ---- endpoints that never connect ------------------------------------------

TEST(TarnLink, UnparsableEndpointFailsWithoutDialling) {
  auto log = std::make_shared<RecordingLogger>();
  auto made = newTarnLink("ws://[::1", "", nullptr, log, fastTimings());
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().message().empty());
  EXPECT_TRUE(log->lines().empty());
}

struct BadEndpointCase {
  const char* name;
  const char* scheme;
  const char* host;
  const char* reason;
};

class BadEndpointTest : public ::testing::TestWithParam<BadEndpointCase> {};

TEST_P(BadEndpointTest, FailsEveryDialAfterEachPause) {
  Server server;
  Fixture f;
  auto timings = fastTimings();
  timings.retryPause = 100ms;
  const std::string url = server.url(GetParam().scheme, GetParam().host, "/");
  f.open(url, "", timings);
  EXPECT_EQ(f.nextStatus(), false);
  const std::string line = "Failed to connect to " + url + " [" + GetParam().reason + "]. Retrying.";
  ASSERT_TRUE(f.log->waitFor(line, 3));
  auto lines = f.log->matching("Failed to connect to ");
  for (std::size_t i = 0; i < lines.size(); ++i) {
    EXPECT_EQ(lines[i].text, line);
    EXPECT_EQ(lines[i].level, base::LogLevel::Warn);
    if (i > 0) {
      EXPECT_GE(lines[i].at - lines[i - 1].at, timings.retryPause);
    }
  }
  // Every attempt publishes; the statuses after the first unread one are
  // dropped, so the queue keeps delivering falses as it is read.
  EXPECT_EQ(f.nextStatus(), false);
  f.link->stop();
  EXPECT_EQ(server.accept(0ms), nullptr);  // no connection was ever made
}

INSTANTIATE_TEST_SUITE_P(TarnLink, BadEndpointTest,
                         ::testing::Values(BadEndpointCase{"Https", "https", "127.0.0.1", "malformed ws or wss URL"},
                                           BadEndpointCase{"UserName", "ws", "user@127.0.0.1",
                                                           "user name in ws or wss URL is not supported"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TarnLink, RefusedUpgradeFailsTheDialAndIsRetried) {
  Server server;
  Fixture f;
  // Each attempt after the first is announced before it dials.
  std::atomic<int> redials{0};
  f.open(server.url(), "bad-token", fastTimings(), nullptr, [&redials] { ++redials; });
  for (int attempt = 0; attempt < 3; ++attempt) {
    auto peer = server.accept();
    ASSERT_NE(peer, nullptr) << "attempt " << attempt;
    EXPECT_EQ(redials.load(), attempt);
    ASSERT_TRUE(peer->readRequest());
    ASSERT_TRUE(peer->refuse(403, "Forbidden"));
  }
  EXPECT_EQ(f.nextStatus(), false);
  ASSERT_TRUE(f.log->waitFor("Failed to connect to ", 3));
  EXPECT_EQ(f.log->matching("Failed to connect to ")[0].text,
            "Failed to connect to " + server.url() +
                " [websocket handshake: bad handshake (HTTP status 403)]. Retrying.");
}

// ---- broken connections --------------------------------------------------------

struct BreakCase {
  const char* name;
  std::function<void(Peer&)> breakIt;
  // The close frame the client must answer with; nullopt: no reply expected.
  std::optional<std::string> closeReply;
  // After the reply the server ends the TCP connection; when it does not,
  // the client gives up waiting for that after its 1-second limit.
  bool serverClosesTcp = true;
};

class BrokenConnectionTest : public ::testing::TestWithParam<BreakCase> {};

TEST_P(BrokenConnectionTest, IsDialledAgainAtOnce) {
  Server server;
  Fixture f;
  auto timings = fastTimings();
  timings.retryPause = 10min;  // a redial within the test's bound cannot come from a pause
  f.open(server.url(), "", timings);
  auto first = server.acceptWebSocket();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(f.nextStatus(), true);
  GetParam().breakIt(*first);
  if (GetParam().closeReply) {
    auto reply = first->readFrame();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->opcode, testing::kClose);
    EXPECT_TRUE(reply->masked);
    EXPECT_EQ(reply->payload, *GetParam().closeReply);
    if (GetParam().serverClosesTcp)
      first->closeTcp();
    else
      EXPECT_TRUE(first->waitForEof());
  }
  auto second = server.acceptWebSocket();
  ASSERT_NE(second, nullptr);
  ASSERT_TRUE(f.log->waitFor("read failed with: "));
  EXPECT_EQ(f.log->matching("read failed with: ").size(), 1u);
  EXPECT_TRUE(f.log->matching("Failed to connect").empty());

  // The first status was read, so the new attempt's is there; once it is,
  // the new connection carries messages.
  EXPECT_EQ(f.nextStatus(), true);
  ASSERT_TRUE(f.link->sendMsg(chat("after redial")));
  EXPECT_EQ(second->readMessage(), written(chat("after redial")));
}

INSTANTIATE_TEST_SUITE_P(
    TarnLink, BrokenConnectionTest,
    ::testing::Values(BreakCase{"TcpClosed", [](Peer& p) { p.closeTcp(); }, std::nullopt},
                      BreakCase{"CloseFrameWithCode", [](Peer& p) { ASSERT_TRUE(p.sendClose(4001)); },
                                std::string("\x0f\xa1", 2)},
                      BreakCase{"CloseFrameAndTheServerKeepsTheTcpConnection",
                                [](Peer& p) { ASSERT_TRUE(p.sendClose(1001)); }, std::string("\x03\xe9", 2), false},
                      // Beast answers a close frame without a code with 1000 (normal).
                      BreakCase{"CloseFrameWithoutCode", [](Peer& p) { ASSERT_TRUE(p.sendClose(std::nullopt)); },
                                std::string("\x03\xe8", 2)}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- keepalive -----------------------------------------------------------------

TEST(TarnLink, PingsWithKeepaliveAfterSilence) {
  Server server;
  Fixture f;
  auto timings = fastTimings();
  timings.keepalive = 200ms;
  f.open(server.url(), "", timings);
  auto peer = server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(f.nextStatus(), true);
  // The timer restarts once the sender has taken this text, so no ping can
  // leave earlier than one interval after `before`, the next one no
  // earlier than two intervals, and so on.
  const auto before = testing::Clock::now();
  ASSERT_TRUE(f.link->sendMsg(chat("last words")));
  ASSERT_EQ(peer->readMessage(), written(chat("last words")));
  for (int i = 1; i <= 2; ++i) {
    auto ping = peer->readFrame();
    ASSERT_TRUE(ping);
    EXPECT_EQ(ping->opcode, testing::kPing);
    EXPECT_TRUE(ping->masked);
    EXPECT_EQ(ping->payload, "keepalive");
    EXPECT_GE(testing::Clock::now() - before, i * timings.keepalive);
  }
  EXPECT_TRUE(f.log->matching("failed to send ping").empty());
}

TEST(TarnLink, SendsNoPingWhileMessagesFlow) {
  Server server;
  Fixture f;
  auto timings = fastTimings();
  timings.keepalive = 600ms;
  f.open(server.url(), "", timings);
  auto peer = server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(f.nextStatus(), true);
  // 30 messages 50 ms apart span more than two keepalive intervals; a
  // timer that is not restarted by each message would ping in between.
  constexpr int kMessages = 30;
  auto sender = std::async(std::launch::async, [&] {
    for (int i = 0; i < kMessages; ++i) {
      if (!f.link->sendMsg(chat("m" + std::to_string(i)))) return false;
      std::this_thread::sleep_for(50ms);  // pacing the load, not synchronisation
    }
    return true;
  });
  std::vector<Frame> controls;
  for (int i = 0; i < kMessages; ++i) {
    auto text = peer->readMessage(kWait, &controls);
    ASSERT_TRUE(text) << i;
    EXPECT_EQ(*text, written(chat("m" + std::to_string(i))));
  }
  EXPECT_TRUE(sender.get());
  EXPECT_TRUE(controls.empty()) << controls.size() << " control frames, first payload " << controls[0].payload;
}

TEST(TarnLink, AnswersAServerPingWithTheSamePayload) {
  Server server;
  Fixture f;
  f.open(server.url());
  auto peer = server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  const std::string payload("p\0\xff-125", 7);
  ASSERT_TRUE(peer->sendFrame(testing::kPing, payload));
  auto pong = peer->readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, testing::kPong);
  EXPECT_TRUE(pong->masked);
  EXPECT_EQ(pong->payload, payload);
  // Pongs from the server are ignored; the link keeps reading.
  ASSERT_TRUE(peer->sendFrame(testing::kPong, "x"));
  ASSERT_TRUE(peer->sendText(written(chat("still here"))));
  auto m = f.received();
  ASSERT_NE(dynamic_cast<MsgChat*>(m.get()), nullptr);
  EXPECT_EQ(dynamic_cast<MsgChat*>(m.get())->data.content, "still here");
}

// ---- frames --------------------------------------------------------------------

TEST(TarnLink, WritesALongTextAs4096ByteFragments) {
  Server server;
  Fixture f;
  f.open(server.url());
  auto peer = server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(f.nextStatus(), true);
  auto msg = chat(std::string(10 * 1024, 'x'));
  const std::string text = written(msg);
  ASSERT_GT(text.size(), 2 * 4096u);
  ASSERT_TRUE(f.link->sendMsg(msg));
  std::string joined;
  std::vector<Frame> frames;
  while (frames.empty() || !frames.back().fin) {
    auto fr = peer->readFrameSkippingPongs();
    ASSERT_TRUE(fr);
    frames.push_back(*fr);
    joined += fr->payload;
  }
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0].opcode, testing::kText);
  EXPECT_EQ(frames[1].opcode, testing::kContinuation);
  EXPECT_EQ(frames[2].opcode, testing::kContinuation);
  EXPECT_EQ(frames[0].payload.size(), 4096u);
  EXPECT_EQ(frames[1].payload.size(), 4096u);
  EXPECT_EQ(frames[2].payload.size(), text.size() - 8192);
  for (const auto& fr : frames) EXPECT_TRUE(fr.masked);
  EXPECT_EQ(joined, text);
}

TEST(TarnLink, ReadsFragmentedTextsAndSkipsBinaryMessages) {
  Server server;
  Fixture f;
  f.open(server.url());
  auto peer = server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  const std::string text = written(chat("fragmented"));
  ASSERT_TRUE(peer->sendFrame(testing::kBinary, written(chat("binary"))));
  ASSERT_TRUE(peer->sendFrame(testing::kText, text.substr(0, 10), false));
  ASSERT_TRUE(peer->sendFrame(testing::kPing, "in between"));
  ASSERT_TRUE(peer->sendFrame(testing::kContinuation, text.substr(10), true));
  auto m = f.received();
  ASSERT_NE(dynamic_cast<MsgChat*>(m.get()), nullptr);
  EXPECT_EQ(dynamic_cast<MsgChat*>(m.get())->data.content, "fragmented");
  auto pong = peer->readFrame();
  ASSERT_TRUE(pong);
  EXPECT_EQ(pong->opcode, testing::kPong);
  EXPECT_EQ(pong->payload, "in between");
  EXPECT_TRUE(f.log->lines().empty());
}

TEST(TarnLink, RefusesAMessageAbove1MiBAndDialsAgain) {
  Server server;
  Fixture f;
  f.open(server.url());
  auto peer = server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(f.nextStatus(), true);
  // Only the header of a text frame announcing 1 MiB + 1 bytes: the client
  // must refuse it before taking in any payload.
  const std::uint64_t length = 1024 * 1024 + 1;
  std::string header = {static_cast<char>(0x81), static_cast<char>(127)};
  for (int i = 7; i >= 0; --i) header += static_cast<char>((length >> (8 * i)) & 0xff);
  ASSERT_TRUE(peer->sendRaw(header));
  auto reply = peer->readFrame();
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->opcode, testing::kClose);
  EXPECT_EQ(reply->payload, std::string("\x03\xf1", 2));  // 1009: message too big
  peer->closeTcp();
  ASSERT_TRUE(f.log->waitFor("read failed with: "));
  EXPECT_NE(server.acceptWebSocket(), nullptr);
}

struct UndecodableCase {
  const char* name;
  const char* text;
  const char* warning;
};

class UndecodableTextTest : public ::testing::TestWithParam<UndecodableCase> {};

TEST_P(UndecodableTextTest, IsDroppedWithItsWarning) {
  Server server;
  Fixture f;
  f.open(server.url());
  auto peer = server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->sendText(GetParam().text));
  ASSERT_TRUE(peer->sendText(written(chat("next"))));
  auto m = f.received();
  ASSERT_NE(dynamic_cast<MsgChat*>(m.get()), nullptr);  // the bad text produced nothing
  auto lines = f.log->lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, base::LogLevel::Warn);
  const std::string warning = GetParam().warning;
  if (warning.back() == '\n') {  // "Failed to unmarshal [%s].\n": the detail is the parser's
    EXPECT_EQ(lines[0].text.rfind("Failed to unmarshal [", 0), 0u) << lines[0].text;
    EXPECT_EQ(lines[0].text.substr(lines[0].text.size() - 3), "].\n");
  } else {
    EXPECT_EQ(lines[0].text, warning);
  }
}

INSTANTIATE_TEST_SUITE_P(
    TarnLink, UndecodableTextTest,
    ::testing::Values(UndecodableCase{"NotJson", "hello", "Failed to unmarshal [%s].\n"},
                      UndecodableCase{"UnknownType", R"({"type":"hello"})", "Message-type hello not supported."},
                      UndecodableCase{"NoType", R"({"data":{}})", "Message-type  not supported."},
                      UndecodableCase{"WrongKind", R"({"type":"call_rejected","data":{"reject_code":1.5}})",
                                      "Failed to unmarshal."}),
    [](const auto& info) { return std::string(info.param.name); });

// A platform (or whoever holds the socket) sending junk in a loop must not
// turn each message into a log line.
TEST(TarnLink, AFloodOfUnreadableTextsIsWarnedAboutAFewTimesAndCounted) {
  Server server;
  Fixture f;
  f.open(server.url());
  auto peer = server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  constexpr int kEach = 4000;
  for (int i = 0; i < kEach; ++i) {
    ASSERT_TRUE(peer->sendText(R"({"type":"flood_)" + std::to_string(i) + R"("})"));
    ASSERT_TRUE(peer->sendText("not json " + std::to_string(i)));
  }
  ASSERT_TRUE(peer->sendText(written(chat("after the flood"))));
  auto m = f.received();
  auto* c = dynamic_cast<MsgChat*>(m.get());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->data.content, "after the flood");
  f.link->stop();  // the counts still open are written here

  auto lines = f.log->lines();
  EXPECT_EQ(f.log->matching("Message-type flood_").size(), 5u);
  EXPECT_EQ(f.log->matching("Failed to unmarshal [").size(), 5u);
  std::map<std::string, long> counted;
  std::size_t notices = 0;
  for (const auto& l : lines) {
    EXPECT_EQ(l.level, base::LogLevel::Warn);
    if (l.text.find("further ones are counted") != std::string::npos) ++notices;
    auto more = l.text.find("\": ");
    if (l.text.rfind("Repeated warning \"", 0) == 0 && l.text.find(" more in ") != std::string::npos)
      counted[l.text.substr(0, more)] += std::stol(l.text.substr(more + 3));
  }
  EXPECT_EQ(notices, 2u);
  EXPECT_EQ(counted["Repeated warning \"Message-type %s not supported."], kEach - 5);
  EXPECT_EQ(counted["Repeated warning \"Failed to unmarshal [%s]."], kEach - 5);
  // Five of each, a notice each, a summary each at most every 10 s.
  // (and the read that stop ends)
  EXPECT_LE(lines.size() - f.log->matching("read failed with: ").size(), 14u) << lines.back().text;
}

// ---- sending -------------------------------------------------------------------

TEST(TarnLink, DropsTextsSentBeforeTheFirstConnectionSilently) {
  Server server;
  Fixture f;
  f.open(server.url());
  // No connection exists until the server answers the upgrade. With a
  // queue of one, the third sendMsg returns only after the sender task has
  // finished with the first text.
  ASSERT_TRUE(f.link->sendMsg(chat("early 1")));
  ASSERT_TRUE(f.link->sendMsg(chat("early 2")));
  ASSERT_TRUE(f.link->sendMsg(chat("early 3")));
  auto peer = server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(f.nextStatus(), true);
  ASSERT_TRUE(f.link->sendMsg(chat("late")));
  for (;;) {
    auto text = peer->readMessage();
    ASSERT_TRUE(text);
    ASSERT_NE(*text, written(chat("early 1")));
    if (*text == written(chat("late"))) break;
  }
  EXPECT_TRUE(f.log->matching("failed to send.").empty());
}

TEST(TarnLink, SendMsgAfterStopIsNotRunning) {
  Server server;
  Fixture f;
  f.open(server.url());
  f.link->stop();
  auto st = f.link->sendMsg(chat("x"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "Not running");
  f.link->stop();  // a second stop does nothing
}

TEST(TarnLink, SendMsgRacingWithStopQueuesOrIsNotRunning) {
  Server server;
  Fixture f;
  f.open(server.url());
  auto peer = server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(f.nextStatus(), true);
  std::atomic<bool> stopped{false};
  std::vector<std::future<std::vector<std::string>>> senders;
  for (int t = 0; t < 3; ++t)
    senders.push_back(std::async(std::launch::async, [&] {
      std::vector<std::string> errors;
      // Keeps sending until it has seen the link stopped.
      for (bool seenStop = false; !seenStop;) {
        seenStop = stopped.load();
        if (auto st = f.link->sendMsg(chat("racing")); !st) errors.push_back(st.error().message());
      }
      return errors;
    }));
  // Also on a failed assertion, the senders must see the end.
  struct StopAll {
    Fixture& f;
    std::atomic<bool>& stopped;
    ~StopAll() {
      f.link->stop();
      stopped = true;
    }
  } stopAll{f, stopped};
  ASSERT_TRUE(peer->readMessage());  // sending is under way
  f.link->stop();
  stopped = true;
  for (auto& s : senders) {
    ASSERT_EQ(s.wait_for(kWait), std::future_status::ready);
    auto errors = s.get();
    EXPECT_FALSE(errors.empty());  // every sender called once more after stop
    for (const auto& e : errors) EXPECT_EQ(e, "Not running");
  }
}

// ---- stop ----------------------------------------------------------------------

template <typename F>
bool finishesWithin(F&& fn, std::chrono::seconds bound = kWait) {
  auto done = std::async(std::launch::async, std::forward<F>(fn));
  return done.wait_for(bound) == std::future_status::ready;
}

TEST(TarnLink, StopDuringAnUnansweredDialReturnsWithoutTheDialLimit) {
  Server server;
  Fixture f;
  auto timings = fastTimings();
  timings.dialTimeout = 10min;
  f.open(server.url(), "", timings);
  auto peer = server.accept();  // TCP accepted, upgrade request never answered
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->readRequest());
  ASSERT_TRUE(finishesWithin([&] { f.link->stop(); }));
  EXPECT_EQ(f.nextStatus(), false);
  ASSERT_EQ(f.log->matching("Failed to connect to ").size(), 1u);
  EXPECT_EQ(f.log->matching("Failed to connect to ")[0].text,
            "Failed to connect to " + server.url() + " [dial cancelled]. Retrying.");
  EXPECT_TRUE(peer->waitForEof());
}

TEST(TarnLink, ADialThatIsNeverAnsweredEndsAtTheDialLimit) {
  Server server;
  Fixture f;
  auto timings = fastTimings();
  timings.dialTimeout = 200ms;
  timings.retryPause = 10min;
  const auto before = testing::Clock::now();
  f.open(server.url(), "", timings);
  auto peer = server.accept();  // TCP accepted, upgrade request never answered
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(f.nextStatus(), false);
  EXPECT_GE(testing::Clock::now() - before, timings.dialTimeout);
  ASSERT_EQ(f.log->matching("Failed to connect to ").size(), 1u);
  EXPECT_EQ(f.log->matching("Failed to connect to ")[0].text,
            "Failed to connect to " + server.url() + " [dial timeout]. Retrying.");
  EXPECT_TRUE(peer->waitForEof());
}

TEST(TarnLink, StopEndsAReceiverWaitingOnAFullReceiveQueue) {
  Server server;
  Fixture f;
  f.open(server.url());
  // Nobody reads the queue, and it is full before anything arrives: the
  // receiver can take nothing in and ends up waiting to put the message.
  ASSERT_TRUE(f.link->rcvCh().offer(std::make_unique<MsgRecording>()));
  auto peer = server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  ASSERT_TRUE(peer->sendFrame(testing::kPing, "reading"));
  auto pong = peer->readFrame();  // the receiver is in its read loop
  ASSERT_TRUE(pong);
  ASSERT_TRUE(peer->sendText(written(chat("never taken"))));
  ASSERT_TRUE(finishesWithin([&] { f.link->stop(); }));
  // Closed: what it held is drained, then it reports closed; the waiting
  // message was not put on it.
  auto held = f.link->rcvCh().pop();
  ASSERT_TRUE(held);
  EXPECT_NE(dynamic_cast<MsgRecording*>(held->get()), nullptr);
  EXPECT_FALSE(f.link->rcvCh().pop());
  EXPECT_TRUE(f.link->connectStatusCh().closed());
}

TEST(TarnLink, StopClosesTheConnectionWithoutAClosingHandshake) {
  Server server;
  Fixture f;
  f.open(server.url());
  auto peer = server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  ASSERT_EQ(f.nextStatus(), true);
  ASSERT_TRUE(finishesWithin([&] { f.link->stop(); }));
  for (;;) {
    auto fr = peer->readFrame();
    if (!fr) break;
    EXPECT_NE(fr->opcode, testing::kClose);
  }
  EXPECT_TRUE(peer->waitForEof());
  auto reads = f.log->matching("read failed with: ");
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].text.back(), '.');
  EXPECT_TRUE(f.log->matching("Failed to connect").empty());
}

TEST(TarnLink, StopRightAfterAnUpgradeClosesThatConnection) {
  for (int round = 0; round < 10; ++round) {
    Server server;
    Fixture f;
    f.open(server.url());
    auto peer = server.acceptWebSocket();
    ASSERT_NE(peer, nullptr);
    // The client may still be finishing its side of the handshake.
    ASSERT_TRUE(finishesWithin([&] { f.link->stop(); }));
    EXPECT_TRUE(peer->waitForEof()) << "round " << round;
  }
}

// ---- a peer that stops reading ---------------------------------------------------

// Far more than the two socket buffers hold while the peer reads nothing.
const std::string kUnreadable(12 << 20, 'x');

TEST(TarnLink, AWriteThePeerDoesNotTakeIsDroppedAtTheWriteLimitAndTheLinkDialsAgain) {
  Server server;
  Fixture f;
  auto timings = fastTimings();
  timings.writeTimeout = 300ms;
  f.open(server.url(), "", timings);
  auto stalled = server.acceptWebSocket();  // never reads again
  ASSERT_NE(stalled, nullptr);
  ASSERT_EQ(f.nextStatus(), true);
  ASSERT_TRUE(f.link->sendMsg(chat(kUnreadable)));
  ASSERT_TRUE(f.log->waitFor("failed to send."));
  // The socket was dropped: the read ends too and the link dials again.
  auto again = server.acceptWebSocket();
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(f.nextStatus(), true);
  EXPECT_TRUE(f.log->waitFor("read failed with: "));
  ASSERT_TRUE(f.link->sendMsg(chat("after")));
  EXPECT_EQ(again->readMessage(), written(chat("after")));
}

TEST(TarnLink, SendMsgGivesUpWithItsTokenAndStopEndsAStuckWrite) {
  Server server;
  Fixture f;
  auto timings = fastTimings();
  timings.writeTimeout = 10min;
  f.open(server.url(), "", timings);
  auto stalled = server.acceptWebSocket();
  ASSERT_NE(stalled, nullptr);
  ASSERT_EQ(f.nextStatus(), true);
  ASSERT_TRUE(f.link->sendMsg(chat(kUnreadable)));  // the sender is stuck writing it
  ASSERT_TRUE(f.link->sendMsg(chat("queued")));      // the queue's one place
  std::optional<base::Status> late;
  ASSERT_TRUE(finishesWithin([&] { late = f.link->sendMsg(chat("late"), base::CancelToken().withTimeout(200ms)); }));
  ASSERT_TRUE(late);
  ASSERT_FALSE(*late);
  EXPECT_EQ(late->error().message(), "timeout");
  ASSERT_TRUE(finishesWithin([&] { f.link->stop(); }, 3s));
}

// ---- TLS -----------------------------------------------------------------------

struct TlsCase {
  const char* name;
  const char* certName;    // subjectAltName of the server's certificate
  const char* urlHost;
  bool trustTestCert;      // false: the system trust store
  const char* serverName;  // TlsSettings' server name
  bool connects;
};

class TlsTest : public ::testing::TestWithParam<TlsCase> {};

TEST_P(TlsTest, VerifiesTheCertificateAndTheName) {
  const auto& c = GetParam();
  auto cert = testing::TestCert::make(c.certName);
  Server server(cert);
  Fixture f;
  std::shared_ptr<const TlsSettings> tls;
  if (c.trustTestCert) {
    auto made = TlsSettings::fromPem(cert->certPem, c.serverName);
    ASSERT_TRUE(made) << made.error().message();
    tls = *made;
  }
  f.open(server.url("wss", c.urlHost), "tok", fastTimings(), tls);
  if (!c.connects) {
    EXPECT_EQ(server.accept(), nullptr);  // the client gives up during the handshake
    EXPECT_EQ(f.nextStatus(), false);
    ASSERT_TRUE(f.log->waitFor("Failed to connect to "));
    EXPECT_NE(f.log->matching("Failed to connect to ")[0].text.find("[tls handshake: "), std::string::npos)
        << f.log->matching("Failed to connect to ")[0].text;
    return;
  }
  testing::HttpRequest req;
  auto peer = server.acceptWebSocket(&req);
  ASSERT_NE(peer, nullptr);
  EXPECT_EQ(f.nextStatus(), true);
  EXPECT_EQ(req.values("Authorization"), std::vector<std::string>{"Bearer tok"});
  ASSERT_TRUE(f.link->sendMsg(chat("over tls")));
  EXPECT_EQ(peer->readMessage(), written(chat("over tls")));
  ASSERT_TRUE(peer->sendText(written(chat("back"))));
  auto m = f.received();
  ASSERT_NE(dynamic_cast<MsgChat*>(m.get()), nullptr);
}

INSTANTIATE_TEST_SUITE_P(
    TarnLink, TlsTest,
    ::testing::Values(TlsCase{"TrustedIpCertificate", "IP:127.0.0.1", "127.0.0.1", true, "", true},
                      TlsCase{"TrustedNamedServer", "DNS:tarn.test", "127.0.0.1", true, "tarn.test", true},
                      TlsCase{"NameMismatch", "DNS:other.test", "127.0.0.1", true, "", false},
                      TlsCase{"SettingsNameMismatch", "DNS:other.test", "127.0.0.1", true, "tarn.test", false},
                      TlsCase{"SystemStoreDoesNotTrustIt", "IP:127.0.0.1", "127.0.0.1", false, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnlink
