#pragma once
// Turns SIGINT/SIGTERM into a queue entry once the call is up. Before a
// SignalQueue exists the signals keep their default effect; while it exists
// the first signal is queued and later ones have no effect of their own.
// Signals given an action (SIGHUP: reload the TLS certificate) run it, on
// the queue's own thread, each time they arrive, and end nothing.

#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace feedgate {

class SignalQueue {
 public:
  explicit SignalQueue(std::initializer_list<int> signals, std::map<int, std::function<void()>> actions = {});
  ~SignalQueue();
  SignalQueue(const SignalQueue&) = delete;
  SignalQueue& operator=(const SignalQueue&) = delete;

  // A notice on `ch` ends wait() as a signal does, which then returns
  // `notice` (0 for the RTMP side's channel). May be called more than once.
  void forward(std::shared_ptr<base::Channel<bool>> ch, int notice = 0);

  // Blocks until the first signal (or forwarded notice); returns the signal
  // number, or the forwarded notice's value.
  int wait();

 private:
  std::vector<int> signals_;  // the ones queued and the ones with an action
  std::map<int, std::function<void()>> actions_;
  int pipe_[2] = {-1, -1};
  base::Channel<int> queue_{1};
  std::thread watcher_;
  std::vector<std::shared_ptr<base::Channel<bool>>> forwarded_;
  std::vector<std::thread> forwarders_;
};

}  // namespace feedgate
