#pragma once
// Keeps the statistics lines from following the termination's lines: once
// the termination has begun the gate is closed, and a line that is being
// written when it closes is finished first.

#include <mutex>

namespace feedgate {

class ClosingGate {
 public:
  // Runs `write` unless the gate is closed; false when it was.
  template <typename F>
  bool whileOpen(F&& write) {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    write();
    return true;
  }
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
  }

 private:
  std::mutex mu_;
  bool closed_ = false;
};

}  // namespace feedgate
