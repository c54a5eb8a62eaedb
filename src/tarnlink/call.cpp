/*
 * Runs one call over one link. newCall builds the link, start waits for its first connect status,
 * sends the opening message and takes the answer off the receive queue; an accepted answer stores
 * the call id and starts a thread that reads the same queue from then on. updateSDP, turnOffVideo
 * and terminate need that id, so they fail before an accepted start. mu_ guards the id, handlers,
 * token, threads and closed flag, and is not held while the code waits on the link or runs a
 * handler.
 */
#include "tarnlink/call.h"

#include "tarnlink/termination_signal.h"

namespace tarnlink {

base::Result<std::unique_ptr<Call>> Call::newCall(const base::CallInfoInterface& info,
                                                  std::shared_ptr<base::Logger> logger) {
  return newCall(info, std::move(logger), CallOptions{});
}

base::Result<std::unique_ptr<Call>> Call::newCall(const base::CallInfoInterface& info,
                                                  std::shared_ptr<base::Logger> logger, CallOptions options) {
  std::string endpoint = info.getSigEndpoint();
  std::string token = info.getAuthToken();
  if (!logger) logger = base::silentLogger();
  // The logger is copied here and moved only in the constructor call below, because the link and
  // the Call both keep it.
  auto link = newTarnLink(endpoint, std::move(token), std::move(options.tls), logger, options.timings,
                          std::move(options.onRedial));
  if (!link) return tl::unexpected(link.error());
  return std::make_unique<Call>(Key(), std::shared_ptr<TarnLink>(std::move(*link)), info.getConfID(),
                                info.getClientID(), std::move(logger));
}

Call::Call(Key, std::shared_ptr<TarnLink> tarn, std::string confID, std::string clientID,
           std::shared_ptr<base::Logger> logger)
    : tarn_(std::move(tarn)),
      confID_(std::move(confID)),
      clientID_(std::move(clientID)),
      termCh_(std::make_shared<TerminationSignal>()),
      logger_(std::move(logger)) {}

Call::~Call() { close(); }

void Call::setTerminatedHandler(std::function<void()> h) {
  std::lock_guard lk(mu_);
  handlers_.termination = std::move(h);
}

void Call::setSDPUpdateHandler(std::function<void(const Sdp&)> h) {
  std::lock_guard lk(mu_);
  handlers_.sdpUpdate = std::move(h);
}

void Call::setMemberlistHandler(std::function<void(const MsgMemberlistData&)> h) {
  std::lock_guard lk(mu_);
  handlers_.memberlist = std::move(h);
}

void Call::setSourceUpdateHandler(std::function<void(const MsgSourceUpdateData&)> h) {
  std::lock_guard lk(mu_);
  handlers_.sourceUpdate = std::move(h);
}

std::optional<CallID> Call::activeCallID() const {
  std::lock_guard lk(mu_);
  // Nothing clears the id once a start was accepted, not even terminate, so a later start on the
  // same Call is refused.
  if (callID_.empty()) return std::nullopt;
  return callID_;
}

base::Status Call::send(const MsgInterface& msg, const base::CancelToken& token) {
  if (auto st = tarn_->sendMsg(msg, token); !st) return base::failf("failed to send message: %s", st.error().message());
  return base::ok();
}

base::Result<std::pair<CallID, Sdp>> Call::start(const base::CancelToken& token, const std::string& sdpType,
                                                 const std::string& sdpText, const std::string& displayName,
                                                 base::TimePoint answerBy) {
  // close fires this derived token through cancel_, which ends the waits below and, after an
  // accepted start, the dispatch thread.
  base::CancelToken ctx = token.withCancel();
  {
    std::lock_guard lk(mu_);
    if (!callID_.empty()) return base::fail("call already in progress");
    cancel_ = ctx;  // an earlier one is replaced, not cancelled
  }

  // Nothing else reads the status queue, so this is the first dial
  // attempt's result even when a later attempt has succeeded since.
  auto status = tarn_->connectStatusCh().pop(ctx, answerBy);
  // Cancellation, by the caller or by close, gives the same text as a missed answerBy.
  if (status.status == base::WaitResult::Cancelled || status.status == base::WaitResult::Timeout)
    return base::fail("Timeout. Failed to connect");
  // Closed is tested first because only a successful pop has a value to read; a false value means
  // the dial failed.
  if (status.status == base::WaitResult::Closed || !*status.value) return base::fail("Failed to connect");

  MsgCallStart start;
  start.from = clientID_;
  start.to = confID_;
  start.data.sdp = Sdp{sdpType, sdpText};
  start.data.displayName = displayName;
  // The deadline goes on a token for this send alone. ctx stays without it because the dispatch
  // thread runs under ctx long after answerBy has passed.
  if (auto st = send(start, ctx.withDeadline(answerBy)); !st) return tl::unexpected(st.error());

  // Whatever arrives next is the answer, whatever its kind.
  auto answer = tarn_->rcvCh().pop(ctx, answerBy);
  if (answer.status == base::WaitResult::Cancelled || answer.status == base::WaitResult::Timeout)
    return base::fail("Timeout");
  if (answer.status == base::WaitResult::Closed) return base::fail("Failed to receive");
  const MsgInterface& msg = **answer.value;

  if (const auto* accepted = dynamic_cast<const MsgCallAccepted*>(&msg)) {
    // One lock covers the id, the closed_ check and the new thread. Either close finds the thread
    // in dispatchers_ and joins it, or this code sees closed_ and starts none. A handler that
    // calls updateSDP at once waits for mu_ and then finds the id.
    std::lock_guard lk(mu_);
    callID_ = accepted->data.callID;
    // After close nobody would join the task; the link is stopped anyway.
    if (!closed_)
      dispatchers_.emplace_back([ctx, logger = logger_, link = tarn_, handlers = handlers_, termCh = termCh_] {
        startDispatch(ctx, logger, link, handlers, termCh);
      });
    return std::pair{accepted->data.callID, accepted->data.sdp};
  }
  if (const auto* rejected = dynamic_cast<const MsgCallRejected*>(&msg))
    return base::failf("Call rejected: %d", rejected->data.rejectCode);
  return base::failf("Protocol error. Msg-type: %s", msg.getType());
}

// Static, so the thread holds no pointer to the Call and can finish after a detach. Handlers run
// here one at a time, so a slow one delays every message behind it.
void Call::startDispatch(const base::CancelToken& token, const std::shared_ptr<base::Logger>& logger,
                         const std::shared_ptr<TarnLink>& link, const Handlers& handlers,
                         const std::shared_ptr<TerminationSignal>& termCh) {
  for (;;) {
    auto next = link->rcvCh().pop(token);
    if (next.status == base::WaitResult::Closed) {
      logger->info("Channel closed. Stopping dispatch");
      return;
    }
    // With a message and the cancellation both ready, the cancellation is
    // taken: no handler runs once close has begun.
    if (next.status != base::WaitResult::Ok || token.fired()) return;
    const MsgInterface* msg = next.value->get();
    // Kinds not named in this chain are dropped without a log line. A termination does not end the
    // loop; only a closed queue or the token does.
    if (dynamic_cast<const MsgCallTerminated*>(msg) != nullptr) {
      // Offered before the handler runs, so a waiting terminate need not wait for the handler to
      // return.
      termCh->offer();
      if (handlers.termination) handlers.termination();
    } else if (const auto* update = dynamic_cast<const MsgSdpUpdate*>(msg)) {
      if (handlers.sdpUpdate) handlers.sdpUpdate(update->data.sdp);
    } else if (const auto* members = dynamic_cast<const MsgMemberlist*>(msg)) {
      if (handlers.memberlist) handlers.memberlist(members->data);
    } else if (const auto* sources = dynamic_cast<const MsgSourceUpdate*>(msg)) {
      if (handlers.sourceUpdate) handlers.sourceUpdate(sources->data);
    }
  }
}

base::Status Call::updateSDP(const base::CancelToken& token, const std::string& sdpType, const std::string& sdpText) {
  // This copies the id and releases mu_, so a send that waits for room on the queue does not block
  // close or the setters.
  auto id = activeCallID();
  if (!id) return base::fail("no active call");
  MsgSdpUpdate msg;
  msg.from = clientID_;
  msg.to = confID_;
  msg.data.callID = *id;
  msg.data.sdp = Sdp{sdpType, sdpText};
  return send(msg, token);
}

base::Status Call::turnOffVideo(const base::CancelToken& token, bool on) {
  auto id = activeCallID();
  if (!id) return base::fail("no active call");
  MsgMuteVideo msg;
  msg.from = clientID_;
  msg.to = confID_;
  msg.data.callID = *id;
  // The flag is copied unchanged: turnOffVideo(token, true) sends "on":true.
  msg.data.on = on;
  return send(msg, token);
}

base::Status Call::terminate(const base::CancelToken& token) {
  auto id = activeCallID();
  if (!id) return base::fail("no active call");
  // Listening starts before the send, so a "call_terminated" dispatched
  // while sendMsg is still returning is not missed.
  auto listener = termCh_->listen();
  MsgCallTerminate msg;
  msg.from = clientID_;
  msg.to = confID_;
  msg.data.callID = *id;
  msg.data.termCode = 0;
  if (auto st = send(msg, token); !st) return st;
  // The signal comes from the dispatch thread alone, so terminate must not be called from a
  // handler: that thread would be waiting here for a message only it can read.
  if (listener.wait(token)) return base::ok();
  return base::fail("timeout");
}

void Call::close() {
  std::optional<base::CancelToken> cancel;
  std::vector<std::thread> dispatchers;
  {
    std::lock_guard lk(mu_);
    if (closed_) return;
    closed_ = true;
    cancel = cancel_;
    // Taken out under the lock but joined without it: a handler still running may need mu_, for
    // instance through updateSDP, and would deadlock with the join.
    dispatchers.swap(dispatchers_);
  }
  // Cancelled before the link stops, so the dispatch loop sees the fired token and hands no queued
  // message to a handler.
  if (cancel) cancel->cancel();
  tarn_->stop();
  for (auto& t : dispatchers) {
    if (t.get_id() == std::this_thread::get_id()) {
      // A handler closed its own Call. Its task ends as soon as the handler
      // returns (the token has fired) and holds shared references to all it
      // still touches, so it may outlive the Call.
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace tarnlink
