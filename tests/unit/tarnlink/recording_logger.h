#pragma once
// A Logger for tests that keeps every line and lets a test wait for one.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"

namespace tarnlink::testing {

class RecordingLogger : public base::Logger {
 public:
  struct Line {
    base::LogLevel level;
    std::string text;
    std::chrono::steady_clock::time_point at;
  };

  void write(base::LogLevel level, std::string_view text) override {
    {
      std::lock_guard lk(mu_);
      lines_.push_back({level, std::string(text), std::chrono::steady_clock::now()});
    }
    cv_.notify_all();
  }

  std::vector<Line> lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }

  // Lines whose text starts with `prefix`.
  std::vector<Line> matching(const std::string& prefix) const {
    std::vector<Line> out;
    for (auto& l : lines())
      if (l.text.rfind(prefix, 0) == 0) out.push_back(l);
    return out;
  }

  // Waits until at least `n` lines start with `prefix`.
  bool waitFor(const std::string& prefix, std::size_t n = 1,
               std::chrono::steady_clock::duration wait = std::chrono::seconds(10)) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, wait, [&] {
      std::size_t count = 0;
      for (auto& l : lines_)
        if (l.text.rfind(prefix, 0) == 0) ++count;
      return count >= n;
    });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Line> lines_;
};

}  // namespace tarnlink::testing
