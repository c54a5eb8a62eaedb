#include "feedgate/idle_watch.h"

namespace feedgate {

IdleWatch::IdleWatch(std::chrono::nanoseconds limit, IdleHandler onIdle)
    : limit_(limit), onIdle_(std::move(onIdle)) {
  thread_ = std::thread([this] { run(); });
}

IdleWatch::~IdleWatch() {
  stop_.cancel();
  events_.close();
  thread_.join();
}

void IdleWatch::start() { post(Event::Start); }
void IdleWatch::publisherStarted() { post(Event::PublisherStarted); }
void IdleWatch::publisherEnded() { post(Event::PublisherEnded); }

void IdleWatch::post(Event e) {
  // The watch takes events at once; it waits on nothing else but its deadline.
  (void)events_.push(e, stop_);
}

void IdleWatch::run() {
  base::TimePoint deadline = base::kNoDeadline;
  int publishers = 0;  // a session ends before the next starts, but count anyway
  for (;;) {
    auto next = events_.pop(stop_, deadline);
    if (next.status == base::WaitResult::Timeout) {
      onIdle_(stop_);
      return;
    }
    if (next.status != base::WaitResult::Ok) return;
    switch (*next.value) {
      case Event::Start:
        if (publishers == 0 && deadline == base::kNoDeadline) deadline = base::Clock::now() + limit_;
        break;
      case Event::PublisherStarted:
        ++publishers;
        deadline = base::kNoDeadline;
        break;
      case Event::PublisherEnded:
        if (publishers > 0 && --publishers == 0) deadline = base::Clock::now() + limit_;
        break;
    }
  }
}

}  // namespace feedgate
