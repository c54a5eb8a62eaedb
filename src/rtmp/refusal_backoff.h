#pragma once
// How long a refused publisher waits for its answer. Per address the delay
// doubles with each refusal up to a cap, so an address that keeps guessing
// stream keys waits seconds for each answer while a single mistake costs a
// tenth of a second. An address with no refusal for a while starts afresh.
// The table is bounded: when it is full, the address quiet the longest is
// forgotten. Not locked: its owner serialises the calls.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/cancel.h"

namespace rtmp {

class RefusalBackoff {
 public:
  struct Options {
    base::Clock::duration first = std::chrono::milliseconds(100);  // an address's first refusal
    base::Clock::duration cap = std::chrono::seconds(5);
    base::Clock::duration forgetAfter = std::chrono::seconds(60);  // quiet this long: starts afresh
    std::size_t addresses = 1024;                                  // remembered at most
  };

  RefusalBackoff() : RefusalBackoff(Options{}) {}
  explicit RefusalBackoff(Options options) : options_(options) {}

  // Counts a refusal of `address` at `now`; the delay before its answer.
  base::Clock::duration refused(std::string_view address, base::TimePoint now);

  std::size_t remembered() const { return records_.size(); }

 private:
  struct Record {
    base::Clock::duration delay{};  // of the latest refusal
    base::TimePoint last{};
  };

  void makeRoom(base::TimePoint now);

  Options options_;
  std::map<std::string, Record, std::less<>> records_;
};

}  // namespace rtmp
