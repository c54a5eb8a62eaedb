/*
 * Keeps a tree of shared states: a child owns its parent while the parent holds its children
 * weakly, so a dropped token can be freed and a live one is still reached from above. Cancelling
 * marks a state, wakes its waiters, runs its callbacks and then descends to the children. A
 * deadline sets no flag and runs no callback; it is folded into the child at creation and compared
 * with the clock when asked.
 */
#include "base/cancel.h"

#include <algorithm>
#include <thread>

namespace base {

struct CancelToken::State {
  std::mutex mu;
  std::condition_variable cv;
  bool cancelled = false;
  TimePoint deadline = kNoDeadline;  // effective: min of own and ancestors'
  std::uint64_t nextId = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::vector<std::weak_ptr<State>> children;
  // Keeps the parent's registration alive so that the parent firing cancels us.
  std::shared_ptr<State> parent;

  // The callback being run by fire(), so that a Registration going away
  // concurrently waits for it instead of leaving it running on freed state.
  std::uint64_t runningId = 0;
  std::thread::id firingThread;

  void fire() {
    std::vector<std::weak_ptr<State>> kids;
    std::unique_lock lk(mu);
    if (cancelled) return;
    cancelled = true;
    firingThread = std::this_thread::get_id();
    kids.swap(children);
    cv.notify_all();
    // Callbacks run in id order, one at a time and without the mutex, so they may call back into
    // this token. Erasing the entry before the call tells reset() that it has been taken.
    while (!callbacks.empty()) {
      auto it = callbacks.begin();
      auto fn = std::move(it->second);
      runningId = it->first;
      callbacks.erase(it);
      lk.unlock();
      fn();
      lk.lock();
      runningId = 0;
      cv.notify_all();
    }
    lk.unlock();
    for (auto& w : kids)
      if (auto k = w.lock()) k->fire();
  }
};

CancelToken::Registration& CancelToken::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

CancelToken::Registration::~Registration() { reset(); }

void CancelToken::Registration::reset() {
  if (id_ == 0) return;
  if (auto s = state_.lock()) {
    std::unique_lock lk(s->mu);
    // A failed erase means fire() has already taken the callback, so wait until it is no longer
    // running. The firing thread must not wait, or a callback dropping its own registration would
    // block on itself.
    if (s->callbacks.erase(id_) == 0 && s->firingThread != std::this_thread::get_id())
      s->cv.wait(lk, [&] { return s->runningId != id_; });
  }
  id_ = 0;
  state_.reset();
}

CancelToken::CancelToken() : state_(std::make_shared<State>()) {}

CancelToken CancelToken::withCancel() const { return withDeadline(kNoDeadline); }

CancelToken CancelToken::withDeadline(TimePoint deadline) const {
  auto child = std::make_shared<State>();
  child->parent = state_;
  bool parentCancelled;
  {
    // Testing the flag and joining the list under one lock leaves no gap: either fire() finds the
    // child or the child sees the cancellation here. With a parent due at 5 s and 10 s asked for,
    // the child gets 5 s.
    std::lock_guard lk(state_->mu);
    child->deadline = std::min(deadline, state_->deadline);
    parentCancelled = state_->cancelled;
    if (!parentCancelled) {
      // Drop children that have gone away so long-lived parents stay small.
      auto& kids = state_->children;
      kids.erase(std::remove_if(kids.begin(), kids.end(), [](auto& w) { return w.expired(); }),
                 kids.end());
      kids.push_back(child);
    }
  }
  if (parentCancelled) child->cancelled = true;
  return CancelToken(child);
}

void CancelToken::cancel() const { state_->fire(); }

bool CancelToken::cancelled() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled;
}

bool CancelToken::fired() const {
  std::lock_guard lk(state_->mu);
  return state_->cancelled || Clock::now() >= state_->deadline;
}

TimePoint CancelToken::deadline() const {
  std::lock_guard lk(state_->mu);
  return state_->deadline;
}

bool CancelToken::waitUntil(TimePoint until) const {
  std::unique_lock lk(state_->mu);
  TimePoint limit = std::min(until, state_->deadline);
  if (limit == kNoDeadline) {
    state_->cv.wait(lk, [&] { return state_->cancelled; });
  } else {
    state_->cv.wait_until(lk, limit, [&] { return state_->cancelled; });
  }
  return state_->cancelled || Clock::now() >= state_->deadline;
}

CancelToken::Registration CancelToken::onCancel(std::function<void()> fn) const {
  {
    std::lock_guard lk(state_->mu);
    if (!state_->cancelled) {
      auto id = state_->nextId++;
      state_->callbacks.emplace(id, std::move(fn));
      return Registration(state_, id);
    }
  }
  // Already cancelled: run it outside the lock and return an empty registration, whose id 0 makes
  // reset() do nothing.
  fn();
  return Registration();
}

}  // namespace base
