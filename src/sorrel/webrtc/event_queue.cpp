#include "sorrel/webrtc/event_queue.h"

namespace sorrel::webrtc {

EventQueue::EventQueue(std::size_t capacity)
    : events_(std::make_shared<base::Channel<std::function<void()>>>(capacity)) {
  // The thread holds only the channel, so it may outlive this object when it
  // has to be let go (see the destructor).
  thread_ = std::thread([events = events_] {
    while (auto event = events->pop()) (*event)();
  });
}

EventQueue::~EventQueue() {
  stop();
  // stop() could not join because it ran on our own thread (a handler tore
  // the peer connection down); that thread ends after the handler returns
  // and touches nothing of ours.
  if (thread_.joinable()) thread_.detach();
}

bool EventQueue::post(std::function<void()> event) {
  if (events_->offer(std::move(event))) return true;
  dropped_.fetch_add(1);
  return false;
}

void EventQueue::stop() {
  events_->close();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

}  // namespace sorrel::webrtc
