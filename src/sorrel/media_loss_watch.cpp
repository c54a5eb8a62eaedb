/*
 * Turns ICE state changes into one deadline that a worker thread sleeps on. onState() sets or
 * clears it under the mutex and wakes the thread; run() checks the shared state again after each
 * wake and calls the callback when the deadline has passed. The destructor sets the stop flag,
 * wakes the thread and joins it.
 */
#include "sorrel/media_loss_watch.h"

namespace sorrel {

MediaLossWatch::MediaLossWatch(std::chrono::milliseconds disconnectedLimit, std::function<void()> onLost)
    : limit_(disconnectedLimit), onLost_(std::move(onLost)), thread_([this] { run(); }) {}

MediaLossWatch::~MediaLossWatch() {
  {
    std::lock_guard lk(mu_);
    stopping_ = true;
  }
  cv_.notify_all();
  thread_.join();
}

void MediaLossWatch::onState(webrtc::IceConnectionState state) {
  using State = webrtc::IceConnectionState;
  {
    std::lock_guard lk(mu_);
    switch (state) {
      // Due at once, even if a later deadline was already pending.
      case State::Failed: lostAt_ = base::Clock::now(); break;
      case State::Disconnected:
        // A second "disconnected" does not move the first one's deadline.
        if (lostAt_ == base::kNoDeadline) lostAt_ = base::Clock::now() + limit_;
        break;
      case State::Connected:
      case State::Completed: lostAt_ = base::kNoDeadline; break;
      case State::New:
      case State::Checking:
      case State::Closed: break;  // checking again after "disconnected" keeps the deadline
    }
  }
  cv_.notify_all();
}

void MediaLossWatch::run() {
  std::unique_lock lk(mu_);
  for (;;) {
    if (stopping_) return;
    if (!reported_ && lostAt_ != base::kNoDeadline && base::Clock::now() >= lostAt_) {
      reported_ = true;
      // Released so that onState() is not blocked while the callback runs.
      lk.unlock();
      if (onLost_) onLost_();
      lk.lock();
      continue;
    }
    if (reported_ || lostAt_ == base::kNoDeadline) {
      cv_.wait(lk);
    } else {
      cv_.wait_until(lk, lostAt_);
    }
  }
}

}  // namespace sorrel
