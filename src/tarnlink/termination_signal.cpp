/*
 * Counts offers under one mutex, so a listener detects a signal by comparing the count with its
 * value at registration.
 */
#include "tarnlink/termination_signal.h"

#include <atomic>

namespace tarnlink {

TerminationSignal::Listener TerminationSignal::listen() {
  std::lock_guard lk(mu_);
  ++listeners_;
  return Listener(*this, offered_);
}

bool TerminationSignal::offer() {
  {
    std::lock_guard lk(mu_);
    if (listeners_ == 0) return false;
    ++offered_;
  }
  cv_.notify_all();
  return true;
}

TerminationSignal::Listener::~Listener() {
  std::lock_guard lk(signal_.mu_);
  --signal_.listeners_;
}

bool TerminationSignal::Listener::wait(const base::CancelToken& token) {
  std::atomic<bool> cancelled{false};
  // Registered before mu_ is locked, because the callback locks it too.
  auto reg = token.onCancel([&] {
    // Taking mu_ after setting the flag keeps the notify from falling between the waiter's check
    // of done and its sleep, where it would be lost.
    cancelled = true;
    { std::lock_guard lk(signal_.mu_); }
    signal_.cv_.notify_all();
  });
  const base::TimePoint deadline = token.deadline();
  std::unique_lock lk(signal_.mu_);
  auto done = [&] { return signal_.offered_ > seen_ || cancelled || base::Clock::now() >= deadline; };
  if (deadline == base::kNoDeadline)
    signal_.cv_.wait(lk, done);
  else
    signal_.cv_.wait_until(lk, deadline, done);
  return signal_.offered_ > seen_;
}

}  // namespace tarnlink
