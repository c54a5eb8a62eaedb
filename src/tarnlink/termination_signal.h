#pragma once
// The hand-over of a "call_terminated" from the dispatch task to a waiting
// terminate. It has no capacity: a signal that nobody listens for is lost.
// A listener registers before terminate sends "call_terminate", so an
// answer that is dispatched while the send is still under way is not
// missed.

#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/cancel.h"

namespace tarnlink {

class TerminationSignal {
 public:
  class Listener {
   public:
    ~Listener();
    Listener(const Listener&) = delete;
    Listener& operator=(const Listener&) = delete;

    // True once a signal was offered after listen(); false when the token
    // fires first (a signal that is already there wins).
    bool wait(const base::CancelToken& token);

   private:
    friend class TerminationSignal;
    Listener(TerminationSignal& signal, std::uint64_t seen) : signal_(signal), seen_(seen) {}
    TerminationSignal& signal_;
    std::uint64_t seen_;
  };

  // Starts listening; the listener sees every offer from now on.
  Listener listen();

  // Hands the signal to everyone listening right now, without waiting;
  // false (and the signal is lost) when nobody listens.
  bool offer();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int listeners_ = 0;
  std::uint64_t offered_ = 0;  // signals handed over so far
};

}  // namespace tarnlink
