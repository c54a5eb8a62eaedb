// Failed requests: bounded in time, and explained in a user's words.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "test_server.h"
#include "zelvo/client.h"
#include "zelvo/failure_reason.h"
#include "zelvo/status.h"

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

// A TCP socket on 127.0.0.1 that the test never accepts from: the kernel
// completes connections into its queue, and nobody ever answers them.
class SilentServer {
 public:
  explicit SilentServer(int backlog) : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, backlog), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() {
    for (int fd : fillers_) ::close(fd);
    ::close(fd_);
  }
  // Fills the accept queue, so that further connection attempts get no
  // answer to their SYN at all.
  void fillQueue() {
    for (int i = 0; i < 3; ++i) {
      int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<std::uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      (void)::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(fd);
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_;
  int port_ = 0;
  std::vector<int> fillers_;
};

base::Result<Response> post(const std::string& base, std::chrono::milliseconds connectTimeout,
                            std::chrono::milliseconds timeout) {
  auto client = newClient("key-Secret-1234");
  client->baseURL = base::Url::parse(base).value();
  auto req = client->newRequest("POST", "/rooms", {});
  EXPECT_TRUE(req);
  req->connectTimeout = connectTimeout;
  req->timeout = timeout;
  return client->doRequest(*req, nullptr);
}

TEST(RequestBounds, DefaultsAreTenSecondsToConnectAndThirtyForTheWholeRequest) {
  auto client = newClient("");
  auto req = client->newRequest("GET", "/rooms/x", {});
  ASSERT_TRUE(req);
  EXPECT_EQ(req->connectTimeout, 10s);
  EXPECT_EQ(req->timeout, 30s);
}

TEST(RequestBounds, AServerThatAcceptsAndNeverAnswersEndsAtTheRequestBound) {
  SilentServer silent(8);
  auto t0 = std::chrono::steady_clock::now();
  auto res = post(silent.url(), 5s, 400ms);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Post \"" + silent.url() + "/rooms\": timed out: no complete answer within 400 ms");
  EXPECT_LT(took, 5s);
}

TEST(RequestBounds, AConnectionThatIsNeverCompletedEndsAtTheConnectBound) {
  SilentServer full(0);
  full.fillQueue();
  auto res = post(full.url(), 300ms, 20s);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Post \"" + full.url() + "/rooms\": timed out: no connection within 300 ms");
}

TEST(RequestFailure, ARefusedConnectionSaysSoWithThePasswordMasked) {
  int port = 0;
  {
    testutil::TestServer gone([](const httplib::Request&, httplib::Response&) {});
    port = gone.port();
  }
  auto res = post("http://fg-user:fg-Pass-77@127.0.0.1:" + std::to_string(port), 5s, 5s);
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().message(),
            "Post \"http://fg-user:***@127.0.0.1:" + std::to_string(port) + "/rooms\": connection refused");
  EXPECT_THAT(failureReason(res.error()), Not(HasSubstr("fg-Pass-77")));
}

TEST(RequestFailure, TheReasonForEachStatusSaysWhatToCheck) {
  struct Case {
    long status;
    const char* reason;
  } cases[] = {
      {401, "the platform refused the API key (HTTP 401 Unauthorized): check the API key"},
      {403, "the platform refused the request (HTTP 403 Forbidden): check the room id and the user id"},
      {404, "the platform does not know the guest token or the room, or it has expired (HTTP 404 Not Found)"},
      {500, "the platform answered HTTP 500"},
      {302, "the platform answered HTTP 302"},
  };
  for (const auto& c : cases) {
    auto st = validateResponse(c.status);
    ASSERT_FALSE(st);
    EXPECT_EQ(failureReason(st.error()), c.reason) << c.status;
  }
  // Errors without an HTTP answer already say what happened.
  base::Error transport("Post \"http://127.0.0.1:1/rooms\": connection refused");
  EXPECT_EQ(failureReason(transport), transport.message());
}

}  // namespace
}  // namespace zelvo
