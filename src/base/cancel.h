#pragma once
// Cancellation tokens: a token fires when it is cancelled, when its deadline
// passes, or when its parent fires. Waiting code either calls wait()/
// waitUntil() or registers a callback (for explicit cancellation) and waits
// on its own condition variable until the token's deadline().

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace base {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;
inline constexpr TimePoint kNoDeadline = TimePoint::max();

class CancelToken {
  struct State;

 public:
  // RAII registration of a cancel callback; unregisters on destruction.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept;
    Registration(const Registration&) = delete;
    Registration& operator=(const Registration&) = delete;
    ~Registration();

   private:
    friend class CancelToken;
    Registration(std::weak_ptr<State> s, std::uint64_t id) : state_(std::move(s)), id_(id) {}
    void reset();
    std::weak_ptr<State> state_;
    std::uint64_t id_ = 0;
  };

  // A token that never fires on its own (it can still be cancelled).
  CancelToken();

  // Tokens derived from this one: they fire when this one fires, and also on
  // their own cancel() or deadline.
  CancelToken withCancel() const;
  CancelToken withDeadline(TimePoint deadline) const;
  CancelToken withTimeout(Clock::duration timeout) const { return withDeadline(Clock::now() + timeout); }

  // Fires this token and every token derived from it. Idempotent.
  void cancel() const;

  // True once cancelled (here or in an ancestor) or past the deadline.
  bool fired() const;
  // True only when fired by a cancel (not by a deadline).
  bool cancelled() const;
  // The earliest deadline of this token and its ancestors.
  TimePoint deadline() const;

  // Blocks until the token fires. waitUntil also returns at `until`;
  // it returns fired().
  void wait() const { waitUntil(kNoDeadline); }
  bool waitUntil(TimePoint until) const;

  // Calls `fn` once when the token is cancelled (at once if it already is).
  // The callback runs on the cancelling thread; it must not block. Deadlines
  // do not call callbacks: waiters bound their waits by deadline() instead.
  [[nodiscard]] Registration onCancel(std::function<void()> fn) const;

 private:
  explicit CancelToken(std::shared_ptr<State> s) : state_(std::move(s)) {}
  std::shared_ptr<State> state_;
};

}  // namespace base
