#pragma once
// The re-encoder of one publisher session: access units go in without ever
// blocking the ingest, are transcoded on the re-encoder's own thread and come
// out through the sink, on that thread.
//
// Bounded: when the thread is more than `maxLagNs` behind (or `maxQueued`
// units, or more than `maxQueuedBytes`, are waiting), the waiting units are
// dropped and so is the input up to the next key frame, where decoding can
// start again. The owner hears of the first time of each cause only. Behind
// means both in stream time (the newest unit's decoding time against the
// oldest unfinished one's) and in wall-clock time (how long that one has
// waited): a publisher that sends a burst at once (an encoder flushing its
// lookahead) is not a re-encoder falling behind. The bytes bound holds where
// the timestamps say nothing (a feed stamped all at one time) and the units
// are large.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <variant>

#include "base/bytes.h"
#include "base/channel.h"
#include "base/result.h"
#include "video/transcoder.h"

namespace video {

// The lag bound lets about a second of the feed wait: 12 MiB at 100 Mbit/s,
// a high rate even for 4K. 32 MiB holds that and a burst of a few seconds;
// 512 units of 4 MiB (2 GiB) no longer fit.
constexpr std::size_t kMaxQueuedBytes = 32 * 1024 * 1024;

struct ReencoderOptions {
  std::int64_t maxLagNs = 1'000'000'000;
  std::size_t maxQueued = 512;  // whatever the timestamps say
  std::size_t maxQueuedBytes = kMaxQueuedBytes;  // of the units waiting, the one in hand not counted
  std::function<std::int64_t()> nowNs;  // the steady clock unless given
};

// Why the re-encoder started dropping input.
struct DropStart {
  enum class Cause { FellBehind, TooManyBytes };
  Cause cause = Cause::FellBehind;
  std::int64_t lagNs = 0;      // how far behind the thread was
  std::size_t heldBytes = 0;   // TooManyBytes: the bytes waiting with the unit that came
};

class Reencoder {
 public:
  // Takes each access unit made; false when whatever is behind it has ended
  // (the re-encoder then stops).
  using Sink = std::function<bool(EncodedAccessUnit&&)>;
  // Called on the pushing thread the first time input is dropped for each
  // cause.
  using Dropping = std::function<void(const DropStart&)>;

  Reencoder(std::unique_ptr<Transcoder> transcoder, Sink sink, Dropping dropping = {},
            ReencoderOptions options = {});
  ~Reencoder();  // stop() and join
  Reencoder(const Reencoder&) = delete;
  Reencoder& operator=(const Reencoder&) = delete;

  // Both never block.
  void configure(base::SharedBytes decoderConfig);
  void push(AccessUnit au);

  // From any thread (picture-loss requests): the next picture encoded is a
  // key frame.
  void requestKeyFrame() { keyFrameRequested_.store(true); }

  // From any thread; never blocks. The thread gives the transcoder the
  // latest target before its next unit. Rates past 4 Gbit/s and sides past
  // 65535 are taken as those, negative values as zero.
  void setTarget(const EncodeTarget& target);

  // Takes no more input; the thread finishes the unit in hand (a sink that
  // is waiting must be released by its owner) and ends. Waiting units are dropped.
  void stop();

  // Takes no more input and waits until the thread has transcoded and handed
  // on what waits (at most about maxLagNs of work, by the bound above), then
  // what the decoder still held back.
  void finish();

  // False once the thread has ended on its own: the transcoder failed or
  // the sink refused. `failure()` then tells a transcoder's error.
  bool running() const { return running_.load(); }
  std::optional<base::Error> failure() const;

  std::uint64_t droppedUnits() const { return dropped_; }  // on the pushing thread

 private:
  struct Unit {
    std::uint64_t seq = 0;
    AccessUnit au;
  };
  using Item = std::variant<base::SharedBytes, Unit>;  // a decoder configuration, or a unit

  void run();
  void dropWaiting();
  void startDropping(const DropStart& why);
  std::int64_t lag(std::int64_t dtsNs, std::int64_t nowNs);
  std::int64_t now() const;

  std::unique_ptr<Transcoder> transcoder_;
  Sink sink_;
  Dropping tellDropping_;
  const ReencoderOptions options_;
  base::Channel<Item> queue_;

  // Pushing thread only.
  struct InFlight {
    std::uint64_t seq;
    std::int64_t dtsNs;
    std::int64_t arrivedNs;
  };
  std::deque<InFlight> inFlight_;  // units pushed and not yet done
  std::uint64_t nextSeq_ = 1;
  bool dropping_ = false;
  bool toldFellBehind_ = false;
  bool toldTooManyBytes_ = false;
  std::uint64_t dropped_ = 0;

  // Shared with the thread.
  std::atomic<std::uint64_t> takenSeq_{0};     // the unit the thread holds or last held
  std::atomic<std::uint64_t> finishedSeq_{0};  // the last unit it finished
  std::atomic<std::size_t> queuedBytes_{0};    // of the units in queue_
  std::atomic<bool> keyFrameRequested_{false};
  std::atomic<std::uint64_t> target_{0};  // packed (reencoder.cpp); zero is EncodeTarget{}
  std::uint64_t appliedTarget_ = 0;       // the thread's: the one the transcoder has
  std::atomic<bool> stopping_{false};
  std::atomic<bool> running_{true};
  mutable std::mutex failureMu_;
  std::optional<base::Error> failure_;

  std::thread thread_;  // last: starts after everything above is ready
};

}  // namespace video
