#include "metrics/metrics_server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>

namespace {

// Sends `request` on a fresh connection and reads until the server closes.
std::string roundTrip(int port, const std::string& request) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    for (;;) {
      pollfd p{fd, POLLIN, 0};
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

std::string get(int port, const std::string& target, const char* method = "GET") {
  return roundTrip(port, std::string(method) + " " + target + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
}

class MetricsServerTest : public testing::Test {
 protected:
  void SetUp() override {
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
    EXPECT_TRUE(r.size() >= std::strlen(c.body) && r.compare(r.size() - std::strlen(c.body), std::string::npos, c.body) == 0)
        << c.method << " " << c.target << "\n" << r;
  }
}

TEST_F(MetricsServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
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
  auto first = metrics::MetricsServer::start("127.0.0.1:0", counters);
  ASSERT_TRUE(first);
  auto taken = metrics::MetricsServer::start("127.0.0.1:" + std::to_string((*first)->port()), counters);
  ASSERT_FALSE(taken);
  EXPECT_NE(taken.error().message().find("in use"), std::string::npos) << taken.error().message();
}

}  // namespace
