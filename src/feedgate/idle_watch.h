#pragma once
// --idle-exit: notices when no publisher has been connected for a while,
// counted from when the call is up and again from each publisher's leaving.

#include <chrono>
#include <functional>
#include <thread>

#include "base/cancel.h"
#include "base/channel.h"

namespace feedgate {

class IdleWatch {
 public:
  // `onIdle` runs once, on the watch's own thread, when `limit` has passed
  // with no publisher; the watch then ends. Counting starts with start().
  // Its token fires when the watch is destroyed, so whatever it waits on
  // has a way out.
  using IdleHandler = std::function<void(const base::CancelToken&)>;
  IdleWatch(std::chrono::nanoseconds limit, IdleHandler onIdle);
  ~IdleWatch();  // ends the watch without calling onIdle
  IdleWatch(const IdleWatch&) = delete;
  IdleWatch& operator=(const IdleWatch&) = delete;

  void start();  // the call is up
  void publisherStarted();
  void publisherEnded();

 private:
  enum class Event { Start, PublisherStarted, PublisherEnded };
  void run();
  void post(Event e);

  const std::chrono::nanoseconds limit_;
  const IdleHandler onIdle_;
  base::Channel<Event> events_{16};
  base::CancelToken stop_;
  std::thread thread_;
};

}  // namespace feedgate
