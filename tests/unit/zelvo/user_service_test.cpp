#include "zelvo/user_service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "room_answers.h"
#include "test_server.h"
#include "zelvo/client.h"
#include "zelvo/rooms_service.h"

namespace zelvo {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using testutil::TestServer;

constexpr const char* kKey = "key-Secret-1234";

// Short waits so the tests run quickly; the algorithm does not depend on them.
constexpr WaitSettings kQuick{5s, 5ms};

// A platform whose join answer is `joinAnswer` and whose n-th poll (from 1)
// is answered by `poll(n, res)`.
class Platform {
 public:
  using Poll = std::function<void(int, httplib::Response&)>;

  Platform(std::string joinAnswer, Poll poll)
      : joinAnswer_(std::move(joinAnswer)),
        poll_(std::move(poll)),
        server_([this](const httplib::Request& req, httplib::Response& res) {
          if (req.method == "POST") {
            res.set_content(joinAnswer_, "application/json");
            return;
          }
          poll_(++polls_, res);
        }) {}

  // Pooled connections go first so the server is not kept waiting on them.
  ~Platform() {
    client_.reset();
    server_.stop();
  }

  std::shared_ptr<UserService> join() {
    client_ = newClient(kKey);
    client_->baseURL = base::Url::parse(server_.url()).value();
    auto user = RoomsService(*client_).join("r1", "rtmp-test", {});
    EXPECT_TRUE(user) << user.error().message();
    return user ? *user : nullptr;
  }

  // Requests other than the join.
  std::vector<testutil::SeenRequest> polls() const {
    std::vector<testutil::SeenRequest> out;
    for (auto& r : server_.requests())
      if (r.method == "GET") out.push_back(r);
    return out;
  }

  TestServer& server() { return server_; }

 private:
  std::string joinAnswer_;
  Poll poll_;
  std::atomic<int> polls_{0};
  std::shared_ptr<Client> client_;
  TestServer server_;
};

std::string joinAnswerWithReady(bool ready) {
  std::string s = testutil::kJoinAnswer;
  auto at = s.find("\"ready\": false");
  if (ready) s.replace(at, 14, "\"ready\": true");
  return s;
}

void answer(httplib::Response& res, const char* json) { res.set_content(json, "application/json"); }

struct WaitCase {
  const char* name;
  bool readyAtJoin;
  std::vector<std::pair<int, const char*>> polls;  // status and body of poll 1, 2, ...
  const char* wantError;                           // "" for ready
  size_t wantPolls;
};
void PrintTo(const WaitCase& c, std::ostream* os) { *os << c.name; }

class WaitOutcome : public ::testing::TestWithParam<WaitCase> {};

TEST_P(WaitOutcome, EndsAsThePlatformAnswers) {
  const WaitCase& c = GetParam();
  Platform platform(joinAnswerWithReady(c.readyAtJoin), [&](int n, httplib::Response& res) {
    // Past the script: not ready, so a poll too many shows in the count.
    if (n > static_cast<int>(c.polls.size())) return answer(res, R"({"ready": false})");
    res.status = c.polls[n - 1].first;
    answer(res, c.polls[n - 1].second);
  });
  auto user = platform.join();
  ASSERT_TRUE(user);
  auto st = user->waitReady(kQuick);
  if (*c.wantError == '\0') {
    EXPECT_TRUE(st) << st.error().message();
  } else {
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr(c.wantError));
  }
  auto polls = platform.polls();
  EXPECT_EQ(polls.size(), c.wantPolls);
  for (auto& p : polls) {
    EXPECT_EQ(p.path, "/rooms/ak-1");
    EXPECT_FALSE(p.has("Authorization"));
    EXPECT_EQ(p.value("Content-Type"), "application/x-www-form-urlencoded");
    EXPECT_EQ(p.body, "");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaitOutcome,
    ::testing::Values(
        WaitCase{"ReadyAtJoinSendsNoPoll", true, {}, "", 0},
        WaitCase{"ReadyOnThirdPoll",
                 false,
                 {{200, R"({"ready": false})"}, {200, R"({"ready": false})"}, {200, R"({"ready": true})"}},
                 "",
                 3},
        WaitCase{"ShutdownWinsOverReady",
                 false,
                 {{200, R"({"ready": true, "room": {"shutdown": true}})"}},
                 "Meeting has been shutdown.",
                 1},
        WaitCase{"NotFoundOnSecondPoll",
                 false,
                 {{200, R"({"ready": false})"}, {404, R"({"ready": true})"}},
                 "Not found! Resource does not exist or expired.",
                 2},
        WaitCase{"UndecodableAnswer", false, {{200, R"({"ready": "yes"})"}}, "type must be boolean", 1}),
    [](const auto& info) { return info.param.name; });

TEST(WaitReady, AnswerWithOnlyReadyKeepsTheJoinAnswer) {
  Platform platform(testutil::kJoinAnswer, [](int, httplib::Response& res) { answer(res, R"({"ready": true})"); });
  auto user = platform.join();
  ASSERT_TRUE(user);
  auto data = user->data;  // the conference client keeps this same record
  ASSERT_TRUE(user->waitReady(kQuick));
  EXPECT_EQ(user->data, data);
  EXPECT_TRUE(data->ready);
  EXPECT_EQ(data->accessKey, "ak-1");
  EXPECT_EQ(data->links.gui, "https://zelvo.example/r/1");
  EXPECT_EQ(data->links.guestJoin, "https://zelvo.example/g/tok");
  EXPECT_EQ(data->getDisplayname(), "rtmp-test");
  EXPECT_EQ(data->getSigEndpoint(), "wss://tarn.zelvo.example/ws");
  EXPECT_EQ(data->getAuthToken(), "at-1");
  EXPECT_EQ(data->getTurnServerUsername(), "tu");
  EXPECT_EQ(data->getStunServers().size(), 2u);
}

TEST(WaitReady, PollsMergeIntoTheRecord) {
  Platform platform(testutil::kJoinAnswer, [](int n, httplib::Response& res) {
    if (n == 1) return answer(res, R"({"signaling": {"options": {"auth_token": "at-2"}}})");
    answer(res, R"({"ready": true, "links": {"gui": "g-3"}})");
  });
  auto user = platform.join();
  ASSERT_TRUE(user);
  ASSERT_TRUE(user->waitReady(kQuick));
  EXPECT_EQ(user->data->getAuthToken(), "at-2");
  EXPECT_EQ(user->data->links.gui, "g-3");
  EXPECT_EQ(user->data->getClientID(), "c-1");
}

TEST(WaitReady, DeadlineWhenNeverReady) {
  Platform platform(testutil::kJoinAnswer, [](int, httplib::Response& res) { answer(res, R"({"ready": false})"); });
  auto user = platform.join();
  ASSERT_TRUE(user);
  auto st = user->waitReady(WaitSettings{200ms, 5ms});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  const size_t atReturn = platform.polls().size();
  EXPECT_GE(atReturn, 1u);
  platform.server().stop();
  EXPECT_EQ(platform.polls().size(), atReturn);  // the poller is gone
  EXPECT_FALSE(user->data->ready);
}

TEST(WaitReady, PollInFlightAtTheDeadlineWritesNothing) {
  base::CancelToken release;
  std::atomic<bool> answered{false};
  Platform platform(testutil::kJoinAnswer, [&](int n, httplib::Response& res) {
    if (n == 1) return answer(res, R"({"ready": false})");
    // Holds the second poll past the deadline (bounded, should the test fail).
    release.waitUntil(base::Clock::now() + 20s);
    answer(res, R"({"ready": true, "access_key": "changed", "links": {"gui": "changed"}})");
    answered = true;
  });
  auto user = platform.join();
  ASSERT_TRUE(user);
  auto st = user->waitReady(WaitSettings{1s, 5ms});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "context deadline exceeded");
  release.cancel();
  platform.server().stop();
  EXPECT_TRUE(answered);
  EXPECT_EQ(platform.polls().size(), 2u);
  EXPECT_FALSE(user->data->ready);
  EXPECT_EQ(user->data->accessKey, "ak-1");
  EXPECT_EQ(user->data->links.gui, "https://zelvo.example/r/1");
}

TEST(WaitReady, CanBeCalledAgainWithAFreshDeadline) {
  std::atomic<bool> readyNow{false};
  Platform platform(testutil::kJoinAnswer, [&](int, httplib::Response& res) {
    answer(res, readyNow ? R"({"ready": true})" : R"({"ready": false})");
  });
  auto user = platform.join();
  ASSERT_TRUE(user);
  auto first = user->waitReady(WaitSettings{50ms, 5ms});
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "context deadline exceeded");
  readyNow = true;
  EXPECT_TRUE(user->waitReady(kQuick));
  EXPECT_TRUE(user->data->ready);
}

}  // namespace
}  // namespace zelvo
