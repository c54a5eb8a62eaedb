/*
 * Blocks a thread until a GstPromise is answered, the connection's close token fires or a time
 * limit passes. The constructor gives the promise its own reference to the shared state; the
 * change callback sets a flag there and fires the token. wait() sleeps on that token, reads the
 * flag to tell an answer from a close or a timeout, and then turns an "error" field in the reply
 * into a failure.
 */
#include "sorrel/webrtc/gst_promise.h"

#include <atomic>

namespace sorrel::webrtc {

struct PromiseWait::State {
  explicit State(const base::CancelToken& closed) : done(closed.withCancel()) {}
  std::atomic<bool> changed{false};
  base::CancelToken done;  // fires on the reply (or interrupt), or with the close it derives from
};

namespace {

void onPromiseChanged(GstPromise*, gpointer data) {
  auto& state = **static_cast<std::shared_ptr<PromiseWait::State>*>(data);
  // Set before the cancel: a waiter woken by the token must already find the flag, or it would
  // take the reply for a close.
  state.changed.store(true);
  state.done.cancel();
}

void releaseState(gpointer data) {
  // Takes back the reference handed to the promise.
  std::unique_ptr<std::shared_ptr<PromiseWait::State>> owned(
      static_cast<std::shared_ptr<PromiseWait::State>*>(data));
}

}  // namespace

PromiseWait::PromiseWait(const base::CancelToken& closed) : state_(std::make_shared<State>(closed)) {
  // The promise holds a heap copy of the shared_ptr, so a late callback still finds live state
  // after this object is gone; releaseState deletes that copy.
  auto ref = std::make_unique<std::shared_ptr<State>>(state_);
  promise_.reset(gst_promise_new_with_change_func(onPromiseChanged, ref.release(), releaseState));
}

base::Result<const GstStructure*> PromiseWait::wait(std::chrono::milliseconds limit, const std::string& what) {
  state_->done.waitUntil(base::Clock::now() + limit);
  if (!state_->changed.load()) {
    if (state_->done.fired()) return base::fail("peer connection closed");
    return base::failf("%s timed out", what);
  }
  // Already answered: this returns at once.
  if (gst_promise_wait(promise_.get()) != GST_PROMISE_RESULT_REPLIED) return base::failf("%s failed", what);
  const GstStructure* reply = gst_promise_get_reply(promise_.get());
  if (reply != nullptr && gst_structure_has_field(reply, "error")) {
    GError* raw = nullptr;
    gst_structure_get(reply, "error", G_TYPE_ERROR, &raw, nullptr);
    // gst_structure_get hands out a copy of the GError, which GErrorPtr frees. If the field holds
    // no GError, raw stays null and the generic text is used.
    GErrorPtr error(raw);
    return base::fail(error ? std::string(error->message) : what + " failed");
  }
  return reply;
}

}  // namespace sorrel::webrtc
