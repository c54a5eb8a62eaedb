#pragma once
// A serial executor: events posted from webrtcbin's threads run one after
// another on a thread of our own, so handlers never run inside webrtcbin's
// callbacks (where waiting on the stack would deadlock it). Bounded: when
// the queue is full the new event is dropped, and webrtcbin's thread never
// waits for us.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>

#include "base/channel.h"

namespace sorrel::webrtc {

class EventQueue {
 public:
  explicit EventQueue(std::size_t capacity);
  EventQueue(const EventQueue&) = delete;
  EventQueue& operator=(const EventQueue&) = delete;
  ~EventQueue();

  // Never blocks; false when the event was dropped (queue full or stopped).
  bool post(std::function<void()> event);

  // No new events are taken; those already queued still run. Joins the
  // thread unless called from it (then the thread ends after the running
  // event, and the destructor lets it go).
  void stop();

  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  std::shared_ptr<base::Channel<std::function<void()>>> events_;
  std::thread thread_;
  std::atomic<std::uint64_t> dropped_{0};
};

}  // namespace sorrel::webrtc
