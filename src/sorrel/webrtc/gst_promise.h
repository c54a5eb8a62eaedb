#pragma once
// Waiting for a webrtcbin promise from one of our own threads. The promise's
// change callback (run on webrtcbin's thread) only records the reply; the
// wait ends on the reply, on the peer connection's close or at a deadline,
// so no caller can hang on a promise that is never answered.

#include <chrono>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "sorrel/webrtc/gst_ptr.h"

namespace sorrel::webrtc {

class PromiseWait {
 public:
  // `closed` fires when the peer connection is closed.
  explicit PromiseWait(const base::CancelToken& closed);
  PromiseWait(const PromiseWait&) = delete;
  PromiseWait& operator=(const PromiseWait&) = delete;

  // Borrowed; hand it to the action signal.
  GstPromise* promise() const { return promise_.get(); }

  // The reply structure (owned by the promise; may be null for actions that
  // reply without one). `what` names the operation in error texts.
  base::Result<const GstStructure*> wait(std::chrono::milliseconds limit, const std::string& what);

  struct State;  // shared with the promise's change callback

 private:
  std::shared_ptr<State> state_;
  PromisePtr promise_;
};

inline constexpr std::chrono::milliseconds kPromiseLimit{10000};

}  // namespace sorrel::webrtc
