// The RTMP listener over real sockets on 127.0.0.1.

#include "rtmp/listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/channel.h"
#include "rtmp/amf_value.h"
#include "rtmp/buffered_writer.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/command.h"
#include "rtmp/memory_transport.h"
#include "rtmp/publish_bytes.h"

namespace rtmp {
namespace {

using Bytes = std::vector<std::uint8_t>;
using rtmp::AmfValue;
using namespace std::chrono_literals;

// Sends fd 2 (the application log) to a file for the life of the object.
class StderrCapture {
 public:
  StderrCapture() {
    std::snprintf(path_, sizeof path_, "/tmp/rtmp_listener_log_XXXXXX");
    fd_ = ::mkstemp(path_);
    saved_ = ::dup(STDERR_FILENO);
    ::dup2(fd_, STDERR_FILENO);
  }
  ~StderrCapture() {
    restore();
    ::close(fd_);
    ::unlink(path_);
  }
  void restore() {
    if (saved_ >= 0) {
      ::dup2(saved_, STDERR_FILENO);
      ::close(saved_);
      saved_ = -1;
    }
  }
  // The lines without their date and time.
  std::vector<std::string> lines() const {
    std::ifstream f(path_);
    std::vector<std::string> out;
    for (std::string line; std::getline(f, line);) out.push_back(line.size() > 20 ? line.substr(20) : line);
    return out;
  }

 private:
  char path_[64];
  int fd_ = -1;
  int saved_ = -1;
};

// What a publishing client sends: plain handshake, connect, createStream,
// publish, then one video message.
Bytes publisherBytes(bool withTcUrl = true) {
  Bytes out = publishBytes("key", withTcUrl);
  rtmp::MemoryTransport t{std::span<const std::uint8_t>()};
  rtmp::BufferedWriter w(t);
  rtmp::ChunkWriter c(w);
  Bytes video = {0x17, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x65};
  (void)c.writeMessage(6, 9, 1, 40, video);
  (void)w.flush();
  out.insert(out.end(), t.output().begin(), t.output().end());
  return out;
}

// One more video message on the publisher's stream, after publisherBytes().
Bytes videoMessageBytes(std::uint32_t timestamp) {
  rtmp::MemoryTransport t{std::span<const std::uint8_t>()};
  rtmp::BufferedWriter w(t);
  rtmp::ChunkWriter c(w);
  Bytes video = {0x27, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x41};
  (void)c.writeMessage(6, 9, 1, timestamp, video);
  (void)w.flush();
  return t.output();
}

class Client {
 public:
  // `from`: the loopback address to connect from (all of 127/8 is loopback),
  // so a test can play many clients on many addresses.
  explicit Client(int port, const char* from = nullptr) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    if (from != nullptr) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) return;
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() { close(); }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool connected() const { return connected_; }
  // A publisher's FIN: the server reads end of file (closing with unread
  // replies would send a reset instead).
  void finish() { ::shutdown(fd_, SHUT_WR); }
  bool send(const Bytes& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(b.size()); }
  // Everything until the server closes, or nullopt when `bound` passes first.
  std::optional<Bytes> readUntilClosed(std::chrono::milliseconds bound) {
    Bytes out;
    auto until = std::chrono::steady_clock::now() + bound;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      std::uint8_t buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) return out;
      out.insert(out.end(), buf, buf + n);
    }
  }
  // What has arrived so far, without waiting, and whether the server closed.
  std::pair<Bytes, bool> drain() {
    Bytes out;
    for (;;) {
      std::uint8_t buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        out.insert(out.end(), buf, buf + n);
        continue;
      }
      return {out, n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)};
    }
  }
  // Whether any byte arrives within `bound`.
  bool anyBytesWithin(std::chrono::milliseconds bound) {
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, static_cast<int>(bound.count())) > 0;
  }

 private:
  int fd_;
  bool connected_ = false;
};

std::size_t count(const Bytes& haystack, std::string_view needle) {
  std::string s(haystack.begin(), haystack.end());
  std::size_t n = 0;
  for (auto pos = s.find(needle); pos != std::string::npos; pos = s.find(needle, pos + 1)) ++n;
  return n;
}

struct Event {
  std::string what;
  int kind = 0;
  std::string error;
};

// A session that reports each packet and its end on a channel.
ListenerHooks reportingHooks(base::Channel<Event>& events, std::chrono::milliseconds deadline = 15000ms) {
  ListenerHooks hooks;
  hooks.onListening = [&events] { events.push(Event{"listening", 0, ""}); };
  hooks.session = [&events](rtmp::PacketReader& reader) {
    events.push(Event{"session", 0, ""});
    for (;;) {
      auto p = reader.readPacket();
      if (!p) {
        events.push(Event{"end", 0, p.error().message()});
        return;
      }
      events.push(Event{"packet", p->kind, ""});
    }
  };
  hooks.prepareDeadline = deadline;
  return hooks;
}

Event next(base::Channel<Event>& events) {
  auto e = events.pop(base::CancelToken(), base::Clock::now() + 20s);
  return e ? *e.value : Event{"timeout", 0, ""};
}

TEST(RtmpListener, ServesAPublisherAndLogsTheListenAddress) {
  StderrCapture log;
  base::Channel<Event> events(64);
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", reportingHooks(events));
  ASSERT_TRUE(listener->listening());
  ASSERT_GT(listener->port(), 0);
  EXPECT_EQ(next(events).what, "listening");
  {
    Client c(listener->port());
    ASSERT_TRUE(c.connected());
    ASSERT_TRUE(c.send(publisherBytes()));
    EXPECT_EQ(next(events).what, "session");
    Event p = next(events);
    EXPECT_EQ(p.what, "packet");
    EXPECT_EQ(p.kind, rtmp::kH264AccessUnit);
    c.finish();
    EXPECT_TRUE(c.readUntilClosed(20s));
  }
  Event end = next(events);
  EXPECT_EQ(end.what, "end");
  EXPECT_EQ(end.error, "EOF");
  listener->stop();
  log.restore();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"RTMP server listening:  rtmp://127.0.0.1:0", "New Client connected"}));
}

TEST(RtmpListener, PublisherWithoutTcUrlIsClosedWithoutASessionOrALogLine) {
  StderrCapture log;
  base::Channel<Event> events(64);
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", reportingHooks(events));
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  Client c(listener->port());
  ASSERT_TRUE(c.send(publisherBytes(false)));
  auto got = c.readUntilClosed(20s);
  ASSERT_TRUE(got) << "the server did not close the connection";
  // The connect and createStream results, but no status.
  EXPECT_EQ(count(*got, "_result"), 2u);
  EXPECT_EQ(count(*got, "onStatus"), 0u);
  // The next publisher is served, so the failed one did not start a session.
  Client good(listener->port());
  ASSERT_TRUE(good.send(publisherBytes()));
  EXPECT_EQ(next(events).what, "session");
  good.close();
  listener->stop();
  log.restore();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"RTMP server listening:  rtmp://127.0.0.1:0", "New Client connected",
                                                   "New Client connected"}));
}

TEST(RtmpListener, RefusedPublisherGetsBadNameAndNoSessionTheNextIsServed) {
  StderrCapture log;
  base::Channel<Event> events(64);
  ListenerHooks hooks = reportingHooks(events);
  std::atomic<int> asked{0};
  hooks.admitPublisher = [&](const rtmp::StreamInfo& stream) {
    return asked.fetch_add(1) > 0 && stream.streamName == "key";  // the first is refused
  };
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", std::move(hooks));
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  Client refused(listener->port());
  ASSERT_TRUE(refused.send(publisherBytes()));
  auto got = refused.readUntilClosed(20s);
  ASSERT_TRUE(got) << "the server did not close the refused connection";
  EXPECT_EQ(count(*got, "NetStream.Publish.BadName"), 1u);
  EXPECT_EQ(count(*got, "NetStream.Publish.Start"), 0u);
  Client good(listener->port());
  ASSERT_TRUE(good.send(publisherBytes()));
  EXPECT_EQ(next(events).what, "session");  // the first one never reached a session
  EXPECT_EQ(next(events).what, "packet");
  good.close();
  EXPECT_EQ(next(events).what, "end");
  listener->stop();
  EXPECT_EQ(asked.load(), 2);
}

// A listener whose publishers other than "key" are refused, each refusal
// reported, answered after `delay`.
ListenerHooks refusingHooks(base::Channel<Event>& events, base::Clock::duration delay) {
  ListenerHooks hooks = reportingHooks(events, 120s);
  hooks.admitPublisher = [&events](const rtmp::StreamInfo& stream) {
    if (stream.streamName == "key") return true;
    events.push(Event{"refused", 0, ""});
    return false;
  };
  hooks.refusalBackoff.first = hooks.refusalBackoff.cap = delay;
  return hooks;
}

// Refused one after another from one address, each once its refusal was decided.
std::vector<std::unique_ptr<Client>> openRefused(int port, base::Channel<Event>& events, std::size_t count,
                                                 const char* from) {
  const Bytes guess = publishBytes("guess");
  std::vector<std::unique_ptr<Client>> refused;
  for (std::size_t i = 0; i < count; ++i) {
    refused.push_back(std::make_unique<Client>(port, from));
    EXPECT_TRUE(refused.back()->send(guess));
    EXPECT_EQ(next(events).what, "refused");
  }
  return refused;
}

// Refused publishers wait for their answer among the delayed refusals:
// more of them than an address's share of preparations, and the right
// publisher from that address is still served.
TEST(RtmpListener, RefusedPublishersWaitForTheirAnswerWithoutTakingAPlace) {
  base::Channel<Event> events(64);
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", refusingHooks(events, 60s));
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  auto refused = openRefused(listener->port(), events, kMaxPreparingPerAddress + 1, "127.0.0.2");
  Client c(listener->port(), "127.0.0.2");
  ASSERT_TRUE(c.send(publisherBytes()));
  EXPECT_EQ(next(events).what, "session") << "the right publisher found no place";
  EXPECT_EQ(next(events).what, "packet");
  for (std::size_t i = 0; i < refused.size(); ++i) {
    auto [got, closed] = refused[i]->drain();
    EXPECT_FALSE(closed) << "refused publisher " << i << " was not kept waiting";
    EXPECT_EQ(count(got, "NetStream.Publish.BadName"), 0u) << i;
  }
  listener->stop();
  for (auto& r : refused) EXPECT_TRUE(r->readUntilClosed(20s)) << "a refused publisher is still open after stop()";
}

// Past the cap of delayed refusals the oldest is answered at once.
TEST(RtmpListener, PastTheCapOfDelayedRefusalsTheOldestIsAnsweredAtOnce) {
  base::Channel<Event> events(64);
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", refusingHooks(events, 60s));
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  auto refused = openRefused(listener->port(), events, kMaxDelayedRefusals + 1, "127.0.0.2");
  auto oldest = refused.front()->readUntilClosed(20s);
  ASSERT_TRUE(oldest) << "the oldest refusal is still waiting";
  EXPECT_EQ(count(*oldest, "NetStream.Publish.BadName"), 1u);
  for (std::size_t i = 1; i < refused.size(); ++i) {
    auto [got, closed] = refused[i]->drain();
    EXPECT_FALSE(closed) << "refused publisher " << i << " was answered";
    EXPECT_EQ(count(got, "NetStream.Publish.BadName"), 0u) << i;
  }
}

// C0 and a bit of C1, then nothing.
const Bytes kStall = {3, 0, 0};

std::vector<std::unique_ptr<Client>> openStallers(int port, std::size_t count, const char* from = nullptr) {
  std::vector<std::unique_ptr<Client>> stallers;
  for (std::size_t i = 0; i < count; ++i) {
    stallers.push_back(std::make_unique<Client>(port, from));
    EXPECT_TRUE(stallers.back()->send(kStall));
  }
  return stallers;
}

std::string loopback(int n) { return "127.0.0." + std::to_string(n); }

TEST(RtmpListener, StalledClientsDoNotHoldUpThePublisherBehindThem) {
  base::Channel<Event> events(64);
  // Far beyond next()'s 20 s: served one after another, the publisher would
  // wait for every staller's deadline and the test would time out.
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", reportingHooks(events, 120s));
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  auto stallers = openStallers(listener->port(), 20);
  Client c(listener->port());
  ASSERT_TRUE(c.send(publisherBytes()));
  EXPECT_EQ(next(events).what, "session");
  EXPECT_EQ(next(events).what, "packet");
  // Stopping ends the session and every preparation still waiting.
  listener->stop();
  EXPECT_EQ(next(events).what, "end");
  for (auto& s : stallers) EXPECT_TRUE(s->readUntilClosed(20s)) << "a staller is still open after stop()";
}

TEST(RtmpListener, StallerIsDroppedAtItsDeadlineAndASessionOutlivesIt) {
  constexpr auto kDeadline = 2s;
  base::Channel<Event> events(64);
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", reportingHooks(events, kDeadline));
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  Client staller(listener->port());
  ASSERT_TRUE(staller.send(kStall));
  Client c(listener->port());
  ASSERT_TRUE(c.send(publisherBytes()));
  EXPECT_EQ(next(events).what, "session");
  // The publisher was accepted before its session began, so its own deadline
  // has passed by then too.
  auto publisherDeadlinePassed = std::chrono::steady_clock::now() + kDeadline + 200ms;
  EXPECT_EQ(next(events).what, "packet");

  auto got = staller.readUntilClosed(20s);
  ASSERT_TRUE(got) << "the staller was not dropped";
  EXPECT_TRUE(got->empty()) << "a staller with half a C1 got an answer";

  std::this_thread::sleep_until(publisherDeadlinePassed);
  ASSERT_TRUE(c.send(videoMessageBytes(80)));
  EXPECT_EQ(next(events).what, "packet") << "the session was cut off by the preparation deadline";
  c.finish();
  EXPECT_EQ(next(events).error, "EOF");
}

// A flood from one address: it prepares at most kMaxPreparingPerAddress at
// once, each new connection replacing its own oldest, and a publisher from
// elsewhere is served at once.
TEST(RtmpListener, OneAddressPreparesAtMostItsShareItsOldestMakesRoom) {
  base::Channel<Event> events(64);
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", reportingHooks(events, 120s));
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  const std::size_t extra = 12;
  auto stallers = openStallers(listener->port(), kMaxPreparingPerAddress + extra, "127.0.0.2");
  for (std::size_t i = 0; i < extra; ++i) {
    auto got = stallers[i]->readUntilClosed(20s);
    ASSERT_TRUE(got) << "staller " << i << " was not replaced";
    EXPECT_TRUE(got->empty());
  }
  for (std::size_t i = extra; i < stallers.size(); ++i)
    EXPECT_FALSE(stallers[i]->anyBytesWithin(i == extra ? 300ms : 0ms)) << "staller " << i << " was dropped";
  Client c(listener->port(), "127.0.0.1");
  ASSERT_TRUE(c.send(publisherBytes()));
  EXPECT_EQ(next(events).what, "session");
  EXPECT_EQ(next(events).what, "packet");
}

// At the cap a connection from a less busy address takes the place of the
// busiest address's oldest preparation; the cap itself holds.
TEST(RtmpListener, AtTheCapTheBusiestAddressMakesRoom) {
  base::Channel<Event> events(64);
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", reportingHooks(events, 120s));
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  std::vector<std::unique_ptr<Client>> stallers;
  const int addresses = static_cast<int>(kMaxPreparingConnections / kMaxPreparingPerAddress);
  for (int a = 0; a < addresses; ++a) {
    auto some = openStallers(listener->port(), kMaxPreparingPerAddress, loopback(2 + a).c_str());
    for (auto& s : some) stallers.push_back(std::move(s));
  }
  ASSERT_EQ(stallers.size(), kMaxPreparingConnections);
  Client c(listener->port(), "127.0.0.1");
  ASSERT_TRUE(c.send(publisherBytes()));
  EXPECT_EQ(next(events).what, "session") << "the publisher found no place";
  EXPECT_EQ(next(events).what, "packet");
  // All addresses were equally busy: the oldest preparation of all went.
  EXPECT_TRUE(stallers.front()->readUntilClosed(20s));
  for (std::size_t i = 1; i < stallers.size(); ++i)
    EXPECT_FALSE(stallers[i]->anyBytesWithin(i == 1 ? 300ms : 0ms)) << "staller " << i << " was dropped";
}

TEST(RtmpListener, AtTheCapANewConnectionFromAnAddressAsBusyAsAnyIsClosed) {
  base::Channel<Event> events(64);
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", reportingHooks(events, 120s));
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  std::vector<std::unique_ptr<Client>> stallers;
  for (std::size_t a = 0; a < kMaxPreparingConnections; ++a) {
    auto one = openStallers(listener->port(), 1, loopback(2 + static_cast<int>(a)).c_str());
    stallers.push_back(std::move(one.front()));
  }
  Client again(listener->port(), "127.0.0.2");  // holds one already, like every other address
  ASSERT_TRUE(again.send(kStall));
  auto got = again.readUntilClosed(20s);
  ASSERT_TRUE(got) << "a 65th preparation was started";
  EXPECT_TRUE(got->empty());
  for (std::size_t i = 0; i < stallers.size(); ++i)
    EXPECT_FALSE(stallers[i]->anyBytesWithin(i == 0 ? 300ms : 0ms)) << "staller " << i << " was dropped";
}

struct SilenceCase {
  const char* name;
  bool trickle;  // one byte of a message every 200 ms instead of nothing
};

class SilentPublisherTest : public ::testing::TestWithParam<SilenceCase> {};

// A publisher that goes silent after its publish command (a dead network, a
// stalled encoder) is ended once no complete message has come for the
// limit, also when it keeps sending a byte now and then.
TEST_P(SilentPublisherTest, IsEndedAfterTheSilenceLimitAndTheNextIsServed) {
  base::Channel<Event> events(64);
  auto hooks = reportingHooks(events);
  hooks.silenceLimit = 1s;
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", hooks);
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  Client c(listener->port());
  ASSERT_TRUE(c.send(publisherBytes()));
  EXPECT_EQ(next(events).what, "session");
  EXPECT_EQ(next(events).what, "packet");
  const auto quiet = std::chrono::steady_clock::now();
  std::optional<Event> end;
  const Bytes partial = videoMessageBytes(80);
  for (std::size_t i = 0; !end && i < 100; ++i) {
    if (GetParam().trickle && i < partial.size() - 1) {
      ASSERT_TRUE(c.send({partial[i]}));
    }
    auto e = events.pop(base::CancelToken(), base::Clock::now() + 200ms);
    if (e) end = *e.value;
  }
  ASSERT_TRUE(end) << "still served after 20 s";
  EXPECT_EQ(end->what, "end");
  EXPECT_EQ(end->error, "no complete RTMP message for 1 s");
  EXPECT_GE(std::chrono::steady_clock::now() - quiet, 900ms);  // the limit runs from the read, just before
  Client second(listener->port());
  ASSERT_TRUE(second.send(publisherBytes()));
  EXPECT_EQ(next(events).what, "session");
}

INSTANTIATE_TEST_SUITE_P(Kinds, SilentPublisherTest,
                         ::testing::Values(SilenceCase{"Silent", false}, SilenceCase{"Trickle", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(RtmpListener, APlayerGetsThePlayStatusAndItsSessionEnds) {
  base::Channel<Event> events(64);
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", reportingHooks(events));
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  rtmp::MemoryTransport t{std::span<const std::uint8_t>()};
  rtmp::BufferedWriter w(t);
  rtmp::ChunkWriter cw(w);
  Bytes hs(1 + 2 * 1536, 0);
  hs[0] = 3;
  (void)w.write(hs);
  const std::vector<AmfValue> connect = {
      AmfValue::object({{"app", AmfValue::str("live")}, {"tcUrl", AmfValue::str("rtmp://127.0.0.1/live")}})};
  const std::vector<AmfValue> play = {AmfValue::null(), AmfValue::str("key")};
  (void)cw.writeMessage(3, 20, 0, 0, rtmp::encodeCommand("connect", 1, connect));
  (void)cw.writeMessage(8, 20, 1, 0, rtmp::encodeCommand("play", 2, play));
  (void)w.flush();
  Client player(listener->port());
  ASSERT_TRUE(player.send(t.output()));
  EXPECT_EQ(next(events).what, "session");
  auto end = next(events);
  EXPECT_EQ(end.what, "end");
  EXPECT_EQ(end.error, "players are not served");
  auto got = player.readUntilClosed(20s);
  ASSERT_TRUE(got) << "the player's connection stays open";
  EXPECT_EQ(count(*got, "NetStream.Play.Start"), 1u);
  // Ingest is free for the encoder.
  Client c(listener->port());
  ASSERT_TRUE(c.send(publisherBytes()));
  EXPECT_EQ(next(events).what, "session");
}

// Accepted connections probe an idle peer: a vanished one is noticed.
TEST(RtmpListener, AcceptedConnectionsHaveTcpKeepalive) {
  base::Channel<Event> events(64);
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", reportingHooks(events));
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  Client c(listener->port());
  ASSERT_TRUE(c.send(publisherBytes()));
  EXPECT_EQ(next(events).what, "session");
  EXPECT_EQ(next(events).what, "packet");
  // /proc/net/tcp: the server's side has the listener's local port and an
  // armed keepalive timer ("tr" 2).
  char portHex[8];
  std::snprintf(portHex, sizeof portHex, "%04X", listener->port());
  std::ifstream tcp("/proc/net/tcp");
  bool found = false;
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream in(line);
    std::string sl, local, remote, state, queues, timer;
    in >> sl >> local >> remote >> state >> queues >> timer;
    if (local.size() < 5 || local.substr(local.size() - 4) != portHex || state != "01") continue;
    found = true;
    EXPECT_EQ(timer.substr(0, 3), "02:") << line;
  }
  EXPECT_TRUE(found) << "no established connection on the listener's port";
}

TEST(RtmpListener, SecondClientWaitsUnansweredWhileTheFirstPublishes) {
  base::Channel<Event> events(64);
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", reportingHooks(events));
  EXPECT_EQ(next(events).what, "listening");
  Client first(listener->port());
  ASSERT_TRUE(first.send(publisherBytes()));
  EXPECT_EQ(next(events).what, "session");
  EXPECT_EQ(next(events).what, "packet");

  Client second(listener->port());
  ASSERT_TRUE(second.connected());  // in the accept queue
  ASSERT_TRUE(second.send(publisherBytes()));
  EXPECT_FALSE(second.anyBytesWithin(300ms)) << "the second client's handshake was answered during the first session";

  first.close();
  Event end = next(events);
  EXPECT_EQ(end.what, "end");
  EXPECT_EQ(next(events).what, "session");
  EXPECT_EQ(next(events).what, "packet");
  EXPECT_TRUE(second.anyBytesWithin(20s));
}

TEST(RtmpListener, ConnectionIsClosedWhenTheSessionReturns) {
  ListenerHooks hooks;
  hooks.session = [](rtmp::PacketReader& r) { (void)r.readPacket(); };
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", hooks);
  Client c(listener->port());
  ASSERT_TRUE(c.send(publisherBytes()));
  auto got = c.readUntilClosed(20s);
  ASSERT_TRUE(got) << "still open after the session returned";
  EXPECT_GT(got->size(), 3073u);
}

TEST(RtmpListener, StopEndsASessionBlockedInRead) {
  base::Channel<Event> events(64);
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", reportingHooks(events));
  EXPECT_EQ(next(events).what, "listening");
  Client c(listener->port());
  ASSERT_TRUE(c.send(publisherBytes()));
  EXPECT_EQ(next(events).what, "session");
  EXPECT_EQ(next(events).what, "packet");
  listener->stop();  // must not hang
  EXPECT_EQ(next(events).what, "end");
  EXPECT_FALSE(listener->listening());
}

// What bindRtmpListener reports for addresses that cannot be listened on:
// the address and the system's reason, nothing bound.
TEST(RtmpListener, BindFailuresNameTheAddressAndTheSystemsReason) {
  auto taken = bindRtmpListener("rtmp://127.0.0.1:0");
  ASSERT_TRUE(taken);
  const std::string busy = "rtmp://127.0.0.1:" + std::to_string(taken->port());
  struct Case {
    std::string addr, error;
  } cases[] = {
      {busy, busy + ": Address already in use"},
      // Not an address of this host.
      {"rtmp://192.0.2.1:1935", "rtmp://192.0.2.1:1935: Cannot assign requested address"},
      {"rtmp://192.0.2.1", "rtmp://192.0.2.1 (port 1935): Cannot assign requested address"},
      {"rtmp://user:secret@192.0.2.1:1935", "rtmp://user:***@192.0.2.1:1935: Cannot assign requested address"},
      {"127.0.0.1 1935", "invalid listen address 127.0.0.1 1935"},
  };
  for (const auto& c : cases) {
    auto got = bindRtmpListener(c.addr);
    ASSERT_FALSE(got) << c.addr;
    EXPECT_EQ(got.error().message(), c.error);
  }
}

TEST(RtmpListener, AnAddressThatCannotBeBoundIsReportedAndNothingRuns) {
  StderrCapture log;
  auto first = startRtmpListener("rtmp://127.0.0.1:0", {});
  ASSERT_TRUE(first->listening());
  std::string addr = "rtmp://127.0.0.1:" + std::to_string(first->port());
  bool called = false;
  ListenerHooks hooks;
  hooks.onListening = [&] { called = true; };
  auto second = startRtmpListener(addr, hooks);
  EXPECT_FALSE(second->listening());
  EXPECT_EQ(second->port(), 0);
  second->stop();
  EXPECT_FALSE(called);
  first->stop();
  auto third = startRtmpListener("127.0.0.1 1935", {});
  EXPECT_FALSE(third->listening());
  log.restore();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{
                             "RTMP server listening:  rtmp://127.0.0.1:0",
                             "RTMP server not started: " + addr + ": Address already in use",
                             "RTMP server not started: invalid listen address 127.0.0.1 1935",
                         }));
}

// Bound at start-up, served once the call is up: an encoder that connects in
// between waits in the accept queue, unanswered, and is then served.
TEST(RtmpListener, AnEncoderConnectingBeforeTheListenerServesWaitsInTheAcceptQueue) {
  StderrCapture log;
  auto socket = bindRtmpListener("rtmp://127.0.0.1:0");
  ASSERT_TRUE(socket);
  Client early(socket->port());
  ASSERT_TRUE(early.connected());
  ASSERT_TRUE(early.send(publisherBytes()));
  EXPECT_FALSE(early.anyBytesWithin(300ms)) << "nothing answers before the listener serves";

  base::Channel<Event> events(16);
  auto listener = startRtmpListener(std::move(*socket), "rtmp://127.0.0.1:0", reportingHooks(events));
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  EXPECT_EQ(next(events).what, "session");
  Event e = next(events);
  EXPECT_EQ(e.what, "packet");
  EXPECT_EQ(e.kind, rtmp::kH264AccessUnit);
  early.finish();
  EXPECT_EQ(next(events).what, "end");
  listener->stop();
  log.restore();
  EXPECT_EQ(log.lines(),
            (std::vector<std::string>{"RTMP server listening:  rtmp://127.0.0.1:0", "New Client connected"}));
}

}  // namespace
}  // namespace rtmp
