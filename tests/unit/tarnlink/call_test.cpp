// Call against a real WebSocket server on 127.0.0.1 playing the platform.

#include "tarnlink/call.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>

#include "recording_logger.h"
#include "ws_test_server.h"

namespace tarnlink {
namespace {

using namespace std::chrono_literals;
using testing::kWait;
using testing::Peer;
using testing::RecordingLogger;
using testing::Server;

struct FakeCallInfo : base::CallInfoInterface {
  std::string endpoint;
  std::string getAuthToken() const override { return "tok"; }
  std::string getClientID() const override { return "client-1"; }
  std::string getConfID() const override { return "conf-9"; }
  std::string getSigEndpoint() const override { return endpoint; }
};

// What the handlers saw, in order, for waiting on from the test thread.
class Events {
 public:
  void add(std::string e) {
    {
      // The lock ends before the notify, so a woken waiter does not run into a mutex that is still
      // held here.
      std::lock_guard lk(mu_);
      events_.push_back(std::move(e));
    }
    cv_.notify_all();
  }
  // Counts from the start of the test, not from the last wait, and is content with more than n
  // events. False means kWait passed first.
  bool waitFor(std::size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, kWait, [&] { return events_.size() >= n; });
  }
  // Returns a copy taken under the lock, because a handler may still be adding events while the
  // test compares.
  std::vector<std::string> all() {
    std::lock_guard lk(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Runs a blocking call on a task of its own, bounded by `token`: leaving
// the scope (also through a failed assertion) cancels the token before
// waiting for the task, so a test never hangs.
template <typename T>
class Bounded {
 public:
  // The async launch policy matters: a deferred task would not start by itself, and get() would
  // take its "deferred" status for a timeout. The task holds a copy of token_, and cancelling
  // token_ reaches it.
  Bounded(base::CancelToken token, std::function<T(const base::CancelToken&)> fn)
      : token_(std::move(token)), future_(std::async(std::launch::async, std::move(fn), token_)) {}
  // The wait happens after this body: future_ comes from std::async, so its destructor blocks
  // until the task has ended. Without the cancel, a call that waits for an answer would block
  // there.
  ~Bounded() {
    if (cancelOnExit_) token_.cancel();
  }

  // The result, or nothing when it takes longer than kWait.
  std::optional<T> get() {
    // On a timeout the future is left untouched and the task keeps running until the destructor
    // cancels it. Call this once only after a result, since future_.get() leaves the future empty.
    if (future_.wait_for(kWait) != std::future_status::ready) return std::nullopt;
    return future_.get();
  }
  const base::CancelToken& token() const { return token_; }
  // For a call that has returned and whose token lives on in what it
  // started (start's dispatch task).
  void keepToken() { cancelOnExit_ = false; }

 private:
  bool cancelOnExit_ = true;
  // Declared before future_ for two reasons: the constructor passes it to the task, and it must
  // still exist while future_'s destructor waits.
  base::CancelToken token_;
  std::future<T> future_;
};

using StartResult = base::Result<std::pair<CallID, Sdp>>;

const std::string kCallStart =
    R"({"type":"call_start","msg_id":"","from":"client-1","to":"conf-9",)"
    R"("data":{"sdp":{"type":"offer","sdp":"v=0\r\na=x:\u003c\u003e\r\n"},"display_name":"Feed"}})";
// Gives the call its id, "call-7", which the messages expected after it repeat.
const std::string kAccepted =
    R"({"type":"call_accepted","msg_id":"","from":"srv","to":"client-1",)"
    R"("data":{"call_id":"call-7","sdp":{"type":"answer","sdp":"v=1\r\n"}}})";
const std::string kCallTerminate =
    R"({"type":"call_terminate","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"call-7","term_code":0}})";
// Carries no from, to or msg_id: the reader does not need them.
const std::string kTerminated = R"({"type":"call_terminated","data":{"call_id":"call-7","term_code":0}})";

struct CallFixture {
  // Handlers capture this by value: it outlives the dispatch task.
  std::shared_ptr<Events> events = std::make_shared<Events>();
  Server server;
  FakeCallInfo info;
  std::shared_ptr<RecordingLogger> log = std::make_shared<RecordingLogger>();
  std::unique_ptr<Call> call;
  std::unique_ptr<Peer> peer;
  // A token that no test cancels, for calls expected to return by themselves.
  base::CancelToken never;

  explicit CallFixture(LinkTimings timings = fastTimings()) {
    info.endpoint = server.url();
    CallOptions options;
    options.timings = timings;
    auto made = Call::newCall(info, log, options);
    if (made) call = std::move(*made);
  }

  // The 50ms pause keeps the test that refuses the first dial short, as it has to wait for the
  // retry.
  static LinkTimings fastTimings() {
    LinkTimings t;
    t.dialTimeout = 10s;
    t.retryPause = 50ms;
    t.keepalive = 60s;
    return t;
  }

  std::unique_ptr<Bounded<StartResult>> start() {
    return std::make_unique<Bounded<StartResult>>(base::CancelToken(), [this](const base::CancelToken& token) {
      return call->start(token, "offer", "v=0\r\na=x:<>\r\n", "Feed");
    });
  }

  std::unique_ptr<Bounded<base::Status>> terminate() {
    return std::make_unique<Bounded<base::Status>>(
        base::CancelToken(), [this](const base::CancelToken& token) { return call->terminate(token); });
  }

  // Connects, runs start against `answer` and returns start's result.
  std::optional<StartResult> startWith(const std::string& answer) {
    // A test may have accepted the connection already; that peer is then used again.
    if (!peer) peer = server.acceptWebSocket();
    if (!peer) return std::nullopt;
    // Start blocks until the answer sent below arrives, so it cannot run on this thread.
    auto started = start();
    auto text = peer->readMessage();
    // EXPECT rather than ASSERT, since ASSERT only works in functions returning void. The checks
    // after it return early by hand, which cancels Start.
    EXPECT_EQ(text, kCallStart);
    if (!text || !peer->sendText(answer)) return std::nullopt;
    auto r = started->get();
    // The dispatch task goes on using Start's token, so cancelling it on return would stop the
    // handlers. When Start has not returned in time, the cancel is still wanted.
    if (r) started->keepToken();
    return r;
  }

  bool accepted() {
    auto r = startWith(kAccepted);
    // Three layers: Start returned in time, it succeeded, and it gave the expected id.
    return r && *r && (*r)->first == "call-7";
  }
};

TEST(Call, NewCallFailsOnAnUnparsableEndpoint) {
  FakeCallInfo info;
  info.endpoint = "::not a url::";
  auto made = Call::newCall(info, nullptr);
  ASSERT_FALSE(made);
  EXPECT_FALSE(made.error().message().empty());
}

TEST(Call, StartSendsCallStartAndReturnsTheAcceptedAnswer) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  // Before any call nothing is sent for these.
  EXPECT_EQ(f.call->terminate(f.never).error().message(), "no active call");
  EXPECT_EQ(f.call->updateSDP(f.never, "answer", "v=9").error().message(), "no active call");
  EXPECT_EQ(f.call->turnOffVideo(f.never, true).error().message(), "no active call");

  auto r = f.startWith(kAccepted);  // checks that call_start is the first message sent
  ASSERT_TRUE(r);
  ASSERT_TRUE(*r) << r->error().message();
  EXPECT_EQ((*r)->first, "call-7");
  EXPECT_EQ((*r)->second, (Sdp{"answer", "v=1\r\n"}));

  auto again = f.call->start(f.never, "offer", "v=0", "Feed");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "call already in progress");

  ASSERT_TRUE(f.call->updateSDP(f.never, "answer", "v=2"));
  ASSERT_TRUE(f.call->turnOffVideo(f.never, true));
  // The second start sent nothing: the next texts are these two.
  EXPECT_EQ(f.peer->readMessage(),
            R"({"type":"sdp_update","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"call-7","sdp":{"type":"answer","sdp":"v=2"}}})");
  EXPECT_EQ(f.peer->readMessage(),
            R"({"type":"mute_video","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"call-7","on":true,"cid":""}})");
}

struct AnswerCase {
  const char* name;
  const char* answer;
  const char* error;  // nullptr: Start succeeds with an empty call id
};

class StartAnswerTest : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(StartAnswerTest, LeavesTheCallIdle) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  auto r = f.startWith(GetParam().answer);
  ASSERT_TRUE(r);
  if (GetParam().error) {
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().message(), GetParam().error);
  } else {
    ASSERT_TRUE(*r) << r->error().message();
    EXPECT_EQ((*r)->first, "");
  }
  EXPECT_EQ(f.call->terminate(f.never).error().message(), "no active call");
  EXPECT_EQ(f.call->updateSDP(f.never, "answer", "x").error().message(), "no active call");
  EXPECT_EQ(f.call->turnOffVideo(f.never, false).error().message(), "no active call");
}

INSTANTIATE_TEST_SUITE_P(
    Call, StartAnswerTest,
    ::testing::Values(
        AnswerCase{"Rejected403", R"({"type":"call_rejected","data":{"reject_code":403}})", "Call rejected: 403"},
        AnswerCase{"MemberlistIsAProtocolError", R"({"type":"memberlist","data":{"count":1}})",
                   "Protocol error. Msg-type: memberlist"},
        AnswerCase{"AcceptedWithEmptyCallId", R"({"type":"call_accepted","data":{"call_id":"","sdp":{}}})",
                   nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Call, StartAfterAFailedFirstDialFailsEvenWhenALaterDialSucceeded) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  {
    auto refused = f.server.accept();
    ASSERT_NE(refused, nullptr);
    ASSERT_TRUE(refused->readRequest());
    ASSERT_TRUE(refused->refuse(403, "Forbidden"));
  }
  auto peer = f.server.acceptWebSocket();  // the retry succeeds
  ASSERT_NE(peer, nullptr);
  auto r = f.call->start(f.never, "offer", "v=0", "Feed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Failed to connect");
}

TEST(Call, StartCancelledBeforeAnyStatusTimesOutConnecting) {
  auto timings = CallFixture::fastTimings();
  timings.dialTimeout = 10min;
  CallFixture f(timings);  // the server never accepts: the first dial stays open
  ASSERT_TRUE(f.call);
  base::CancelToken token;
  token.cancel();
  auto r = f.call->start(token, "offer", "v=0", "Feed");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Timeout. Failed to connect");
}

TEST(Call, StartCancelledWhileWaitingForTheAnswerTimesOut) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  f.peer = f.server.acceptWebSocket();
  ASSERT_NE(f.peer, nullptr);
  auto started = f.start();
  // Having read call_start, the test knows Start is past the connecting stage, so the cancel must
  // give "Timeout" and not "Timeout. Failed to connect".
  ASSERT_EQ(f.peer->readMessage(), kCallStart);
  started->token().cancel();
  auto r = started->get();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().message(), "Timeout");
}

// The answer's bound ends start, and only start: after an accepted call the
// dispatch task outlives it.
TEST(Call, StartGivesUpAtItsAnswerBound) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  f.peer = f.server.acceptWebSocket();
  ASSERT_NE(f.peer, nullptr);
  const auto before = testing::Clock::now();
  auto r = f.call->start(f.never, "offer", "v=0\r\na=x:<>\r\n", "Feed", base::Clock::now() + 300ms);
  ASSERT_EQ(f.peer->readMessage(), kCallStart);  // the platform reads it and never answers
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Timeout");
  EXPECT_GE(testing::Clock::now() - before, 300ms);
}

TEST(Call, AnAnswerBoundDoesNotEndTheDispatchTask) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  auto events = f.events;
  f.call->setMemberlistHandler([events](const MsgMemberlistData&) { events->add("members"); });
  f.peer = f.server.acceptWebSocket();
  ASSERT_NE(f.peer, nullptr);
  const auto bound = base::Clock::now() + 300ms;
  Bounded<StartResult> started(base::CancelToken(), [&f, bound](const base::CancelToken& token) {
    return f.call->start(token, "offer", "v=0\r\na=x:<>\r\n", "Feed", bound);
  });
  ASSERT_EQ(f.peer->readMessage(), kCallStart);
  ASSERT_TRUE(f.peer->sendText(kAccepted));
  auto accepted = started.get();
  ASSERT_TRUE(accepted && *accepted);
  started.keepToken();
  base::CancelToken().waitUntil(bound + 100ms);  // the bound has passed
  ASSERT_TRUE(f.peer->sendText(R"({"type":"memberlist","data":{"count":1,"add":[{"cid":"peer-2"}]}})"));
  EXPECT_TRUE(events->waitFor(1));
}

TEST(Call, CloseEndsAWaitingStart) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  f.peer = f.server.acceptWebSocket();
  ASSERT_NE(f.peer, nullptr);
  auto started = f.start();
  ASSERT_EQ(f.peer->readMessage(), kCallStart);
  f.call->close();
  auto r = started->get();
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().message() == "Timeout" || r->error().message() == "Failed to receive")
      << r->error().message();
  EXPECT_TRUE(f.peer->waitForEof());
}

TEST(Call, TerminateSendsCallTerminateAndTimesOutWithItsToken) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  ASSERT_TRUE(f.accepted());
  auto terminated = f.terminate();
  ASSERT_EQ(f.peer->readMessage(), kCallTerminate);
  // The peer has read call_terminate but sends no call_terminated, so only this cancel can end the
  // wait.
  terminated->token().cancel();
  auto st = terminated->get();
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  // Terminate's text is in lower case, unlike Start's "Timeout".
  EXPECT_EQ(st->error().message(), "timeout");
}

TEST(Call, TerminateReturnsOnCallTerminated) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  auto events = f.events;
  f.call->setTerminatedHandler([events] { events->add("terminated"); });
  ASSERT_TRUE(f.accepted());
  auto terminated = f.terminate();  // its token is cancelled only on leaving the test
  ASSERT_EQ(f.peer->readMessage(), kCallTerminate);
  ASSERT_TRUE(f.peer->sendText(kTerminated));
  auto st = terminated->get();
  ASSERT_TRUE(st);
  EXPECT_TRUE(*st) << st->error().message();
  ASSERT_TRUE(events->waitFor(1));
  EXPECT_EQ(events->all(), std::vector<std::string>{"terminated"});
}

// The platform stops reading while the call is up: a terminate bounded by
// its token returns at the bound, although the send queue stays full, and
// close ends the stuck write.
TEST(Call, TerminateAndCloseAreBoundedWhenThePeerStopsReading) {
  auto timings = CallFixture::fastTimings();
  timings.writeTimeout = 10min;
  CallFixture f(timings);
  ASSERT_TRUE(f.call);
  ASSERT_TRUE(f.accepted());
  const std::string unreadable(12 << 20, 'v');  // more than the socket buffers hold
  ASSERT_TRUE(f.call->updateSDP(f.never, "answer", unreadable));  // stuck in the write
  ASSERT_TRUE(f.call->updateSDP(f.never, "answer", "v=queued"));  // the queue's one place
  const auto before = testing::Clock::now();
  Bounded<base::Status> terminated(base::CancelToken().withTimeout(300ms),
                                   [&f](const base::CancelToken& token) { return f.call->terminate(token); });
  auto st = terminated.get();
  ASSERT_TRUE(st) << "Terminate did not return";
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().message(), "failed to send message: timeout");
  EXPECT_LT(testing::Clock::now() - before, 3s);
  Bounded<bool> closed(base::CancelToken(), [&f](const base::CancelToken&) {
    f.call->close();
    return true;
  });
  EXPECT_EQ(closed.get(), true);
}

TEST(Call, CallTerminatedWhileNobodyWaitsOnlyRunsTheHandler) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  auto events = f.events;
  f.call->setTerminatedHandler([events] { events->add("terminated"); });
  ASSERT_TRUE(f.accepted());
  ASSERT_TRUE(f.peer->sendText(kTerminated));
  ASSERT_TRUE(events->waitFor(1));

  // The signal was not kept for a later terminate, and the call id stays.
  auto terminated = f.terminate();
  ASSERT_EQ(f.peer->readMessage(), kCallTerminate);
  terminated->token().cancel();
  auto st = terminated->get();
  ASSERT_TRUE(st);
  ASSERT_FALSE(*st);
  EXPECT_EQ(st->error().message(), "timeout");
  ASSERT_TRUE(f.call->updateSDP(f.never, "answer", "v=3"));
  EXPECT_EQ(f.peer->readMessage(),
            R"({"type":"sdp_update","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"call-7","sdp":{"type":"answer","sdp":"v=3"}}})");
}

TEST(Call, DispatchCallsTheHandlersRegisteredBeforeStartInArrivalOrder) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  auto events = f.events;
  f.call->setSourceUpdateHandler([events](const MsgSourceUpdateData& d) {
    events->add("source " + d.callID + " l=" + std::to_string(d.layout));
  });
  f.call->setMemberlistHandler([events](const MsgMemberlistData& d) {
    events->add("members " + std::to_string(d.count) + " " + d.add.at(0).clientID);
  });
  f.call->setSDPUpdateHandler([events, &f](const Sdp& sdp) {
    events->add("sdp " + sdp.sdpType);
    // Handlers may answer through the call.
    EXPECT_TRUE(f.call->updateSDP(f.never, "answer", "v=answer"));
  });
  ASSERT_TRUE(f.accepted());
  // Set after start: never called.
  f.call->setMemberlistHandler([events](const MsgMemberlistData&) { events->add("late members"); });
  f.call->setTerminatedHandler([events] { events->add("late terminated"); });

  ASSERT_TRUE(f.peer->sendText(R"({"type":"sdp_update","data":{"call_id":"other-call","sdp":{"type":"offer","sdp":"v=o"}}})"));
  ASSERT_TRUE(f.peer->sendText(R"({"type":"chat","data":{"content":"ignored"}})"));
  ASSERT_TRUE(f.peer->sendText(R"({"type":"source_update","data":{"call_id":"call-7","l":2}})"));
  ASSERT_TRUE(f.peer->sendText(R"({"type":"memberlist","data":{"count":1,"add":[{"cid":"peer-2"}]}})"));
  ASSERT_TRUE(f.peer->sendText(kTerminated));
  ASSERT_TRUE(f.peer->sendText(R"({"type":"memberlist","data":{"count":2,"add":[{"cid":"peer-3"}]}})"));
  ASSERT_TRUE(events->waitFor(4));
  EXPECT_EQ(events->all(), (std::vector<std::string>{"sdp offer", "source call-7 l=2", "members 1 peer-2",
                                                    "members 2 peer-3"}));
  // The SDP update handler's answer names our call, not the offer's.
  EXPECT_EQ(f.peer->readMessage(),
            R"({"type":"sdp_update","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"call-7","sdp":{"type":"answer","sdp":"v=answer"}}})");
}

TEST(Call, CloseWithoutStartOnlyStopsTheLink) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  auto peer = f.server.acceptWebSocket();
  ASSERT_NE(peer, nullptr);
  f.call->close();
  EXPECT_TRUE(peer->waitForEof());
  f.call->close();  // idempotent
  EXPECT_TRUE(f.log->matching("Channel closed").empty());
}

TEST(Call, SendingAfterCloseFailsWithNotRunning) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  ASSERT_TRUE(f.accepted());
  f.call->close();
  EXPECT_EQ(f.call->updateSDP(f.never, "answer", "x").error().message(), "failed to send message: Not running");
  EXPECT_EQ(f.call->turnOffVideo(f.never, true).error().message(), "failed to send message: Not running");
  EXPECT_EQ(f.call->terminate(f.never).error().message(), "failed to send message: Not running");
}

TEST(Call, AHandlerMayCloseItsOwnCall) {
  CallFixture f;
  ASSERT_TRUE(f.call);
  auto events = f.events;
  f.call->setTerminatedHandler([events, &f] {
    f.call->close();
    events->add("closed");
  });
  ASSERT_TRUE(f.accepted());
  ASSERT_TRUE(f.peer->sendText(kTerminated));
  ASSERT_TRUE(events->waitFor(1));
  EXPECT_TRUE(f.peer->waitForEof());
  f.call.reset();
}

}  // namespace
}  // namespace tarnlink
