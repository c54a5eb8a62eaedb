#pragma once
// Call: one participant's call in a meeting, over the Tarn link it owns.
// Start sends "call_start" and returns the platform's answer; a dispatch
// task then hands the platform's events to the handlers registered before
// start.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/call_info.h"
#include "base/cancel.h"
#include "base/logger.h"
#include "base/result.h"
#include "tarnlink/tarn_messages.h"
#include "tarnlink/tarnlink.h"
#include "tarnlink/tls_settings.h"

namespace tarnlink {

class TerminationSignal;

// What newCall passes to its link; the defaults are the product's.
struct CallOptions {
  std::shared_ptr<const TlsSettings> tls;  // null: the system trust store
  LinkTimings timings;
  std::function<void()> onRedial;  // before each dial attempt after the first
};

class Call {
 public:
  // Makes the link to the room's signaling endpoint, which starts dialling
  // at once. Fails with the URL parser's error. `logger` null: silentLogger().
  static base::Result<std::unique_ptr<Call>> newCall(const base::CallInfoInterface& info,
                                                     std::shared_ptr<base::Logger> logger);
  static base::Result<std::unique_ptr<Call>> newCall(const base::CallInfoInterface& info,
                                                     std::shared_ptr<base::Logger> logger, CallOptions options);

  ~Call();  // close()
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  // Each replaces an earlier handler. The dispatch task copies them when the
  // call is accepted: handlers set after a successful start are never called.
  void setTerminatedHandler(std::function<void()> h);
  void setSDPUpdateHandler(std::function<void(const Sdp&)> h);
  void setMemberlistHandler(std::function<void(const MsgMemberlistData&)> h);
  void setSourceUpdateHandler(std::function<void(const MsgSourceUpdateData&)> h);

  // Waits for the link's first connect status, sends "call_start" and takes
  // the next received message as the answer. On "call_accepted" the call id
  // is kept and the dispatch task starts. `answerBy` bounds the waits for
  // the status and the answer ("Timeout. Failed to connect" / "Timeout")
  // without ending the dispatch task, which runs under `token`.
  base::Result<std::pair<CallID, Sdp>> start(const base::CancelToken& token, const std::string& sdpType,
                                             const std::string& sdpText, const std::string& displayName,
                                             base::TimePoint answerBy = base::kNoDeadline);
  // Queue "sdp_update" / "mute_video" for the current call; the token bounds
  // only the wait for room on the send queue. Safe to call from a handler.
  base::Status updateSDP(const base::CancelToken& token, const std::string& sdpType, const std::string& sdpText);
  base::Status turnOffVideo(const base::CancelToken& token, bool on);
  // Sends "call_terminate" and waits for a dispatched "call_terminated" or
  // the token, without a limit of its own. The token bounds the whole of it,
  // the wait for room on the send queue included.
  base::Status terminate(const base::CancelToken& token);

  // Cancels the latest start's token (ending the dispatch task), stops the
  // link and joins the dispatch task. Idempotent.
  void close();

  // The link's counts of repeated warnings not yet written. Any thread.
  void flushWarnings() { tarn_->flushWarnings(); }

  // Public for make_unique only: Key cannot be named outside the class.
  class Key {
    friend class Call;
    Key() = default;
  };
  Call(Key, std::shared_ptr<TarnLink> tarn, std::string confID, std::string clientID,
       std::shared_ptr<base::Logger> logger);

 private:
  struct Handlers {
    std::function<void()> termination;
    std::function<void(const Sdp&)> sdpUpdate;
    std::function<void(const MsgMemberlistData&)> memberlist;
    std::function<void(const MsgSourceUpdateData&)> sourceUpdate;
  };

  static void startDispatch(const base::CancelToken& token, const std::shared_ptr<base::Logger>& logger,
                            const std::shared_ptr<TarnLink>& link, const Handlers& handlers,
                            const std::shared_ptr<TerminationSignal>& termCh);
  base::Status send(const MsgInterface& msg, const base::CancelToken& token);
  std::optional<CallID> activeCallID() const;

  const std::shared_ptr<TarnLink> tarn_;
  const std::string confID_;
  const std::string clientID_;
  const std::shared_ptr<TerminationSignal> termCh_;
  const std::shared_ptr<base::Logger> logger_;

  mutable std::mutex mu_;                 // guards what follows
  CallID callID_;
  Handlers handlers_;
  std::optional<base::CancelToken> cancel_;  // the latest start's token
  std::vector<std::thread> dispatchers_;  // one per accepted start
  bool closed_ = false;
};

}  // namespace tarnlink
