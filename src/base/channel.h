#pragma once
// A small bounded channel between threads, in the spirit of Go's channels.
//
// capacity >= 1: push waits while the channel holds `capacity` items.
// capacity == 0: a hand-over; push waits until a popper is there to take it,
//                and offer succeeds only when a popper is waiting right now.
// close(): pushes fail from then on (never block); pops drain what is left and
//          then report Closed.
// Every blocking call has a form that also returns on a cancellation token or
// a deadline, without polling.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/cancel.h"

namespace base {

enum class WaitResult { Ok, Closed, Cancelled, Timeout };

template <typename T>
struct Popped {
  WaitResult status = WaitResult::Closed;
  std::optional<T> value;
  explicit operator bool() const { return status == WaitResult::Ok; }
};

template <typename T>
class Channel {
 public:
  explicit Channel(std::size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  std::size_t capacity() const { return capacity_; }

  // Blocks while there is no room; false when the channel is (or gets) closed.
  bool push(T value) { return push(std::move(value), noToken(), kNoDeadline) == WaitResult::Ok; }

  WaitResult push(T value, const CancelToken& token, TimePoint deadline = kNoDeadline) {
    Waiter w(*this, token, deadline);
    std::unique_lock lk(mu_);
    for (;;) {
      if (closed_) return WaitResult::Closed;
      if (hasRoom()) break;
      if (auto r = w.expired(); r != WaitResult::Ok) return r;
      w.wait(lk, cv_);
    }
    items_.push_back(std::move(value));
    lk.unlock();
    cv_.notify_all();
    return WaitResult::Ok;
  }

  // Never blocks: true when the value was taken in.
  bool offer(T value) {
    {
      std::lock_guard lk(mu_);
      if (closed_ || !hasRoom()) return false;
      items_.push_back(std::move(value));
    }
    cv_.notify_all();
    return true;
  }

  // Blocks until an item arrives; nullopt once closed and empty.
  std::optional<T> pop() { return pop(noToken(), kNoDeadline).value; }

  Popped<T> pop(const CancelToken& token, TimePoint deadline = kNoDeadline) {
    Waiter w(*this, token, deadline);
    std::unique_lock lk(mu_);
    ++waitingPoppers_;
    if (capacity_ == 0) cv_.notify_all();  // a hand-over pusher may now proceed
    Popped<T> out;
    for (;;) {
      // Data first: an item handed to us must not be stranded by a timeout.
      if (!items_.empty()) {
        out.status = WaitResult::Ok;
        out.value.emplace(std::move(items_.front()));
        items_.pop_front();
        break;
      }
      if (closed_) {
        out.status = WaitResult::Closed;
        break;
      }
      if (auto r = w.expired(); r != WaitResult::Ok) {
        out.status = r;
        break;
      }
      w.wait(lk, cv_);
    }
    --waitingPoppers_;
    lk.unlock();
    cv_.notify_all();
    return out;
  }

  std::optional<T> tryPop() {
    std::optional<T> out;
    {
      std::lock_guard lk(mu_);
      if (items_.empty()) return out;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    cv_.notify_all();
    return out;
  }

  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    cv_.notify_all();
  }

  bool closed() const {
    std::lock_guard lk(mu_);
    return closed_;
  }

  std::size_t size() const {
    std::lock_guard lk(mu_);
    return items_.size();
  }

 private:
  bool hasRoom() const {
    if (capacity_ == 0) return waitingPoppers_ > items_.size();
    return items_.size() < capacity_;
  }

  // Never destroyed: threads that outlive main() (the RTMP listener lives
  // for the process) may still be waiting on a channel while exit() runs.
  static const CancelToken& noToken() {
    static const CancelToken* never = new CancelToken();
    return *never;
  }

  // Wakes this channel's waiters when the token is cancelled and tells
  // whether the wait has run out.
  class Waiter {
   public:
    Waiter(Channel& ch, const CancelToken& token, TimePoint deadline)
        : tokenDeadline_(token.deadline()), limit_(std::min(deadline, tokenDeadline_)) {
      reg_ = token.onCancel([this, &ch] {
        cancelled_.store(true);
        { std::lock_guard lk(ch.mu_); }
        ch.cv_.notify_all();
      });
    }
    WaitResult expired() const {
      if (cancelled_.load()) return WaitResult::Cancelled;
      if (limit_ == kNoDeadline) return WaitResult::Ok;
      auto now = Clock::now();
      if (now >= tokenDeadline_) return WaitResult::Cancelled;
      if (now >= limit_) return WaitResult::Timeout;
      return WaitResult::Ok;
    }
    void wait(std::unique_lock<std::mutex>& lk, std::condition_variable& cv) {
      if (limit_ == kNoDeadline)
        cv.wait(lk);
      else
        cv.wait_until(lk, limit_);
    }

   private:
    std::atomic<bool> cancelled_{false};
    TimePoint tokenDeadline_;
    TimePoint limit_;
    CancelToken::Registration reg_;
  };

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> items_;
  std::size_t waitingPoppers_ = 0;
  bool closed_ = false;
};

}  // namespace base
