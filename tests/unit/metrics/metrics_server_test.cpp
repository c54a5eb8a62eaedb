#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Sends `request` on a fresh connection and reads until the server closes.
std::string roundTrip(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  // A partial send counts as failure, and a failure here returns an empty string for the caller's
  // checks to catch. MSG_NOSIGNAL keeps a closed connection from raising SIGPIPE, which would end
  // the test program.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
      // Ten seconds per wait, not in total. If the server goes silent with the connection open,
      // the loop ends with what has arrived so far instead of hanging.
      if (::poll(&p, 1, 10000) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  return out;
}

// The close header matters: roundTrip reads until the server closes, so a connection kept open
// would cost the full poll timeout.
std::string get(int port, const std::string& target, const char* method = "GET") {
  return roundTrip(port, std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

class MetricsServerTest : public testing::Test {
 protected:
  void SetUp() override {
    // Port 0 lets the system choose a free port, which the tests read back from port().
    auto started = metrics::MetricsServer::start("127.0.0.1:0", counters_);
    ASSERT_TRUE(started) << started.error().message();
    server_ = std::move(*started);
    ASSERT_GT(server_->port(), 0);
  }
  std::shared_ptr<metrics::Counters> counters_ = std::make_shared<metrics::Counters>();
  std::unique_ptr<metrics::MetricsServer> server_;
};

TEST_F(MetricsServerTest, MetricsShowTheCountersAsTheyAreNow) {
  counters_->add(metrics::Metric::FramesIn, 42);
  std::string first = get(server_->port(), "/metrics");
  EXPECT_EQ(first.rfind("HTTP/1.1 200 OK\r\n", 0), 0u) << first;
  EXPECT_NE(first.find("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n"), std::string::npos);
  EXPECT_NE(first.find("\nfeedgate_video_frames_received_total 42\n"), std::string::npos) << first;
  counters_->add(metrics::Metric::FramesIn, 8);
  EXPECT_NE(get(server_->port(), "/metrics?x=1").find("\nfeedgate_video_frames_received_total 50\n"),
            std::string::npos);
}

TEST_F(MetricsServerTest, HealthzNotFoundHeadAndOtherMethods) {
  struct Case {
    const char* method;
    const char* target;
    const char* status;
    const char* body;  // what the body ends with; "" for none
  } cases[] = {
      {"GET", "/healthz", "HTTP/1.1 200 OK", "\r\n\r\nok\n"},
      {"GET", "/", "HTTP/1.1 404 Not Found", "not found\n"},
      {"GET", "/metrics/more", "HTTP/1.1 404 Not Found", "not found\n"},
      {"POST", "/metrics", "HTTP/1.1 405 Method Not Allowed", "method not allowed\n"},
      {"HEAD", "/metrics", "HTTP/1.1 200 OK", "\r\n\r\n"},
  };
  for (const auto& c : cases) {
    std::string r = get(server_->port(), c.target, c.method);
    EXPECT_EQ(r.rfind(c.status, 0), 0u) << c.method << " " << c.target << "\n" << r;
    // The size test comes first because a shorter answer would make the subtraction wrap and
    // compare throw. For HEAD, ending in the blank line shows that no body follows.
    EXPECT_TRUE(r.size() >= std::strlen(c.body) && r.compare(r.size() - std::strlen(c.body), std::string::npos, c.body) == 0)
        << c.method << " " << c.target << "\n" << r;
  }
}

TEST_F(MetricsServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  // Both requests leave in one send, and only the second asks to close, so the first must not end
  // the connection.
  std::string two = roundTrip(server_->port(),
                             "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
                             "GET /metrics HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_EQ(two.rfind("HTTP/1.1 200 OK", 0), 0u);
  EXPECT_NE(two.find("ok\nHTTP/1.1 200 OK"), std::string::npos) << two;
  EXPECT_NE(two.find("feedgate_publisher_connected 0"), std::string::npos);
}

TEST(MetricsServer, BadOrTakenAddressesFailWithTheReason) {
  auto counters = std::make_shared<metrics::Counters>();
  for (const char* addr : {"127.0.0.1", "127.0.0.1:http", "127.0.0.1:70000", "no-such-host.invalid:9464"}) {
    auto r = metrics::MetricsServer::start(addr, counters);
    ASSERT_FALSE(r) << addr;
    EXPECT_NE(r.error().message().find("metrics address"), std::string::npos) << r.error().message();
  }
  // This server must stay alive until the second start, since it holds the port.
  auto first = metrics::MetricsServer::start("127.0.0.1:0", counters);
  ASSERT_TRUE(first);
  auto taken = metrics::MetricsServer::start("127.0.0.1:" + std::to_string((*first)->port()), counters);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("in use"), std::string::npos) << taken.error().message();
}

// ---- hostile clients ---------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  operator int() const { return fd_; }

 private:
  int fd_;
};

// A client connected to the server (-1 when that failed); `receiveBuffer`
// set before connecting, 0: the system's.
int connectTo(int port, int receiveBuffer = 0) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0) ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool sendAll(int fd, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    ssize_t n = ::send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

int msLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// What the server sent until it closed or reset the connection; nothing
// when it was still open after `bound`.
std::optional<std::string> untilClosed(int fd, std::chrono::milliseconds bound) {
  const auto deadline = Clock::now() + bound;
  std::string out;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return std::nullopt;
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN)) return out;
    if (n > 0) out.append(buf, static_cast<std::size_t>(n));
  }
}

// One response on a kept-alive connection: its header and the body its
// Content-Length gives; "" when none came within `bound`.
std::string response(int fd, std::chrono::milliseconds bound = 5000ms) {
  const auto deadline = Clock::now() + bound;
  std::string out;
  for (;;) {
    const auto end = out.find("\r\n\r\n");
    if (end != std::string::npos) {
      const auto at = out.find("Content-Length: ");
      const std::size_t length = at < end ? std::stoul(out.substr(at + 16)) : 0;
      if (out.size() >= end + 4 + length) return out;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, msLeft(deadline)) <= 0) return "";
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return "";
    out.append(buf, static_cast<std::size_t>(n));
  }
}

std::string statusLine(const std::string& r) { return r.substr(0, r.find("\r\n")); }

std::string ask(int fd, const std::string& target) {
  if (!sendAll(fd, "GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n")) return "";
  return response(fd);
}

std::unique_ptr<metrics::MetricsServer> startWith(metrics::MetricsOptions options) {
  auto started = metrics::MetricsServer::start("127.0.0.1:0", std::make_shared<metrics::Counters>(), options);
  return started ? std::move(*started) : nullptr;
}

// The request time of the servers below, where what is checked must happen
// long before a connection's time runs out.
constexpr std::chrono::milliseconds kLong = 60s;

TEST_F(MetricsServerTest, ALargeBodyOrAnEndlessChunkLineIsCutShortWithoutWaitingForIt) {
  const std::string head = "GET /metrics HTTP/1.1\r\nHost: x\r\n";
  struct Case {
    const char* what;
    std::string bytes;
    const char* reply;  // what the answer begins with
  } cases[] = {
      {"1 MiB announced, 1,000 bytes of it sent", head + "Content-Length: 1048576\r\n\r\n" + std::string(1000, 'b'),
       "HTTP/1.1 413 Payload Too Large\r\n"},
      {"a chunk size line that does not end", head + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(64 * 1024, 'e'),
       "HTTP/1.1 411 Length Required\r\n"},
  };
  for (const auto& c : cases) {
    Fd fd(connectTo(server_->port()));
    ASSERT_GE(fd, 0);
    (void)sendAll(fd, c.bytes);  // the server may close before it has all of it
    // The connection stays open on the client's side: the server alone ends it.
    auto got = untilClosed(fd, 5000ms);
    ASSERT_TRUE(got) << c.what << ": still open after 5 s";
    EXPECT_EQ(got->rfind(c.reply, 0), 0u) << c.what << "\n" << *got;
    EXPECT_NE(got->find("Connection: close\r\n"), std::string::npos) << *got;
  }
  EXPECT_EQ(statusLine(get(server_->port(), "/healthz")), "HTTP/1.1 200 OK");
}

TEST(MetricsServerFlood, AtTheCapTheConnectionWaitingLongestForARequestMakesRoom) {
  auto server = startWith({.maxConnections = 3, .requestTime = kLong});
  ASSERT_TRUE(server);
  Fd a(connectTo(server->port())), b(connectTo(server->port())), c(connectTo(server->port()));
  for (int fd : {int(a), int(b), int(c), int(b)}) ASSERT_EQ(statusLine(ask(fd, "/healthz")), "HTTP/1.1 200 OK");
  // Waiting longest: a, then c, then b (its second request came last).
  Fd d(connectTo(server->port()));
  EXPECT_EQ(statusLine(ask(d, "/healthz")), "HTTP/1.1 200 OK");
  EXPECT_TRUE(untilClosed(a, 5000ms)) << "the connection waiting longest is still open";
  Fd e(connectTo(server->port()));
  EXPECT_EQ(statusLine(ask(e, "/healthz")), "HTTP/1.1 200 OK");
  EXPECT_TRUE(untilClosed(c, 5000ms)) << "the next one is still open";
  for (int fd : {int(b), int(d), int(e)}) EXPECT_EQ(statusLine(ask(fd, "/metrics")), "HTTP/1.1 200 OK");
}

// Lowers this process's descriptor limit to just above the highest open
// descriptor and fills every free slot, so nothing more can be opened but what
// release() frees, one at a time. Undone at the end.
class NoFreeDescriptors {
 public:
  NoFreeDescriptors() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int highest = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(e.path().filename().string()));
    // A few slots above the highest open one: the gaps below it may be
    // fewer than the test releases (under TSan they were one).
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min(static_cast<rlim_t>(highest) + 1 + kSpare, saved_.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) spare_.push_back(fd);
    full_ = errno == EMFILE;
  }
  ~NoFreeDescriptors() {
    for (int fd : spare_) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved_);
  }
  NoFreeDescriptors(const NoFreeDescriptors&) = delete;
  NoFreeDescriptors& operator=(const NoFreeDescriptors&) = delete;

  bool full() const { return full_ && spare_.size() >= kSpare; }
  bool release() {
    if (spare_.empty()) return false;
    ::close(spare_.back());
    spare_.pop_back();
    return true;
  }

 private:
  static constexpr rlim_t kSpare = 4;
  rlimit saved_{};
  std::vector<int> spare_;
  bool full_ = false;
};

double processCpuSeconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

TEST(MetricsServerFlood, OutOfDescriptorsTheAcceptorRestsAndTheOldestConnectionMakesRoom) {
#if defined(__SANITIZE_ADDRESS__)
  // The ASan build has UBSan too, whose type check reads memory through a
  // pipe whenever its small cache misses; without a free descriptor it
  // takes sound objects for bad ones (seen on shared_ptr's control block
  // and on Boost's error categories).
  GTEST_SKIP() << "UBSan's type checks need free descriptors";
#endif
  auto server = startWith({.requestTime = kLong});
  ASSERT_TRUE(server);
  NoFreeDescriptors none;
  ASSERT_TRUE(none.full());
  ASSERT_TRUE(none.release());
  Fd b(connectTo(server->port()));  // takes the free slot: none is left to accept it with
  ASSERT_GE(b, 0);
  ASSERT_TRUE(sendAll(b, "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"));

  // Half a second of waiting, in which an acceptor retrying at once would
  // keep a core busy (the test's own thread sleeps in poll).
  const double cpu0 = processCpuSeconds();
  const auto t0 = Clock::now();
  pollfd p{b, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 500), 0) << "answered without a descriptor to accept with";
  const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
  const double cpu = processCpuSeconds() - cpu0;
  EXPECT_LT(cpu, 0.25 * wall) << cpu << " CPU-s in " << wall << " s";

  ASSERT_TRUE(none.release());  // room for the server's end of b
  EXPECT_EQ(statusLine(response(b)), "HTTP/1.1 200 OK");

  // No slot again but for c's own: the server gives up b, its oldest, for c.
  ASSERT_TRUE(none.release());
  Fd c(connectTo(server->port()));
  ASSERT_GE(c, 0);
  EXPECT_EQ(statusLine(ask(c, "/healthz")), "HTTP/1.1 200 OK");
  EXPECT_TRUE(untilClosed(b, 5000ms)) << "the oldest connection is still open";
}

TEST(MetricsServerFlood, ARequestHasItsTimeHoweverSlowlyItArrives) {
  auto server = startWith({.requestTime = 500ms});
  ASSERT_TRUE(server);
  Fd fd(connectTo(server->port()));
  ASSERT_TRUE(sendAll(fd, "GET /healthz HTTP/1.1\r\nX-Slow: "));
  // One more byte every 50 ms, until the server ends the connection.
  int sent = 0;
  const auto deadline = Clock::now() + 5s;
  bool ended = false;
  while (!ended && Clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    ended = ::poll(&p, 1, 50) != 0 || ::send(fd, "s", 1, MSG_NOSIGNAL) != 1;
    if (!ended) ++sent;
  }
  ASSERT_TRUE(ended) << sent << " bytes sent over 5 s";
  EXPECT_EQ(untilClosed(fd, 5000ms), std::string()) << "answered";
  EXPECT_GE(sent, 3);
}

TEST(MetricsServerFlood, AClientThatSendsRequestsAndNeverReadsIsLetGo) {
  auto server = startWith({.requestTime = 500ms});
  ASSERT_TRUE(server);
  Fd fd(connectTo(server->port(), 4096));
  std::string batch;
  for (int i = 0; i < 1000; ++i) batch += "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  // 200,000 requests, as many as go without waiting; none of the answers read.
  std::size_t sent = 0;
  for (int i = 0; i < 200; ++i) {
    ssize_t n = ::send(fd, batch.data(), batch.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n <= 0) break;
    sent += static_cast<std::size_t>(n);
  }
  EXPECT_GT(sent, 0u);
  EXPECT_EQ(statusLine(get(server->port(), "/healthz")), "HTTP/1.1 200 OK");  // others are served meanwhile
  pollfd p{fd, POLLRDHUP, 0};
  EXPECT_EQ(::poll(&p, 1, 10000), 1) << "still open 10 s after " << sent << " bytes of requests";
  EXPECT_TRUE(p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

}  // namespace
