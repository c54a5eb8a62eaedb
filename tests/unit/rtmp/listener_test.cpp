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

#include <cstdio>
#include <fstream>
#include <sstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "rtmp/amf_value.h"
#include "rtmp/buffered_writer.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/command.h"
#include "rtmp/memory_transport.h"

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
  rtmp::MemoryTransport t{std::span<const std::uint8_t>()};
  rtmp::BufferedWriter w(t);
  rtmp::ChunkWriter c(w);
  Bytes hs(1 + 2 * 1536, 0);
  hs[0] = 3;
  (void)w.write(hs);
  auto command = [&](std::uint32_t csid, std::uint32_t sid, const char* name, double tx, std::vector<AmfValue> args) {
    (void)c.writeMessage(csid, 20, sid, 0, rtmp::encodeCommand(name, tx, args));
  };
  AmfValue obj = AmfValue::object({{"app", AmfValue::str("live")}});
  if (withTcUrl) obj.set("tcUrl", AmfValue::str("rtmp://127.0.0.1/live"));
  command(3, 0, "connect", 1, {obj});
  command(3, 0, "createStream", 2, {AmfValue::null()});
  command(8, 1, "publish", 3, {AmfValue::null(), AmfValue::str("key")});
  Bytes video = {0x17, 0x01, 0, 0, 0, 0, 0, 0, 1, 0x65};
  (void)c.writeMessage(6, 9, 1, 40, video);
  (void)w.flush();
  return t.output();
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
  explicit Client(int port) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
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

// C0 and a bit of C1, then nothing.
const Bytes kStall = {3, 0, 0};

std::vector<std::unique_ptr<Client>> openStallers(int port, std::size_t count) {
  std::vector<std::unique_ptr<Client>> stallers;
  for (std::size_t i = 0; i < count; ++i) {
    stallers.push_back(std::make_unique<Client>(port));
    EXPECT_TRUE(stallers.back()->send(kStall));
  }
  return stallers;
}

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

TEST(RtmpListener, PreparationsAreBoundedTheNextConnectionWaitsForAFreePlace) {
  base::Channel<Event> events(64);
  auto listener = startRtmpListener("rtmp://127.0.0.1:0", reportingHooks(events, 120s));
  ASSERT_TRUE(listener->listening());
  EXPECT_EQ(next(events).what, "listening");
  auto stallers = openStallers(listener->port(), kMaxPreparingConnections);
  Client c(listener->port());
  ASSERT_TRUE(c.connected());  // in the accept queue
  ASSERT_TRUE(c.send(publisherBytes()));
  EXPECT_FALSE(c.anyBytesWithin(300ms)) << "taken up although every place was in use";
  stallers.front()->close();  // its preparation fails, which frees a place
  EXPECT_EQ(next(events).what, "session");
  EXPECT_EQ(next(events).what, "packet");
  EXPECT_TRUE(c.anyBytesWithin(20s));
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
