#pragma once
// Picture-loss requests folded into at most one key frame per interval. A
// request waits until the interval since the last key frame made for one has
// passed; one key frame then answers every request waiting, and those that
// come while it is being made. A key frame of the encoder's own answers the
// requests waiting for it as well. Each request is counted once: as the one
// a key frame was made for, or as coalesced.

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

namespace video {

inline constexpr std::int64_t kMinOnDemandIntervalNs = 1'000'000'000;

class KeyFrameRequests {
 public:
  explicit KeyFrameRequests(std::int64_t minIntervalNs = kMinOnDemandIntervalNs,
                            std::function<std::int64_t()> nowNs = {});

  // From any thread (a picture-loss request); never blocks.
  void add() { incoming_.fetch_add(1, std::memory_order_relaxed); }

  // The rest on one thread, the one that decides.
  bool waiting();  // a request waits for a key frame
  bool due();      // one waits and a key frame may be made now
  void made();     // a key frame was made now for the requests waiting
  void answered(); // the encoder's own key frame went out

  // Readable from any thread.
  std::uint64_t madeCount() const { return made_.load(std::memory_order_relaxed); }
  std::uint64_t coalescedCount() const { return coalesced_.load(std::memory_order_relaxed); }

 private:
  void takeIncoming();
  std::int64_t now() const;

  const std::int64_t minIntervalNs_;
  const std::function<std::int64_t()> nowNs_;
  std::atomic<std::uint64_t> incoming_{0};
  bool waiting_ = false;
  std::optional<std::int64_t> lastMadeNs_;
  std::atomic<std::uint64_t> made_{0};
  std::atomic<std::uint64_t> coalesced_{0};
};

}  // namespace video
