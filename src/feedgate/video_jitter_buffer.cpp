#include "feedgate/video_jitter_buffer.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <vector>

#include "base/log.h"

namespace feedgate {

namespace {

constexpr std::uint32_t kTicksPerMs = 90;  // the 90 kHz video clock
constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::uint32_t kBackwards = 0x80000000u;

// Whole milliseconds of RTP time from the oldest to the newest held packet,
// with an unsigned 32-bit difference so a wrap changes nothing.
std::uint32_t rtpDiff(const std::deque<rtp::Packet>& held) {
  return held.back().timestamp - held.front().timestamp;
}
std::int64_t heldSpanNs(std::uint32_t d) { return std::int64_t{d / kTicksPerMs} * kNsPerMs; }

// 10 s, or the delay and a margin when the delay needs more than that.
std::int64_t maxHeldSpan(std::int64_t delay) {
  if (delay <= kMaxHeldSpanNs - kHeldSpanMarginNs) return kMaxHeldSpanNs;
  if (delay > std::numeric_limits<std::int64_t>::max() - kHeldSpanMarginNs)
    return std::numeric_limits<std::int64_t>::max();
  return delay + kHeldSpanMarginNs;
}

class HeldList {
 public:
  explicit HeldList(std::int64_t delay) : delay_(delay), maxSpan_(maxHeldSpan(delay)) {}

  void add(rtp::Packet p) {
    held_.push_back(std::move(p));
    bool dropped = false;
    while (overBound()) {
      held_.pop_front();
      dropped = true;
    }
    if (dropped && !warned_) {
      warned_ = true;
      base::log::Println("Jitter buffer over its bound (10 s or 20000 packets), dropping the oldest");
    }
  }

  // Whether the release rule would write anything now.
  bool releasable() const { return held_.size() >= 2 && heldSpanNs(rtpDiff(held_)) >= delay_; }

  // The release rule, on every tick. What one tick releases goes to the
  // sender as one batch.
  base::Status release(WebrtcSender& sender) {
    while (held_.size() >= 2) {
      if (heldSpanNs(rtpDiff(held_)) < delay_) break;
      batch_.push_back(std::move(held_.front()));
      held_.pop_front();
    }
    if (batch_.empty()) return {};
    std::size_t written = 0;
    auto st = sender.WriteRTPBatch(batch_, written);
    if (written > 0) lastWritten_ = batch_[written - 1].sequenceNumber;
    // The vector keeps its room for the next tick; the packets go now.
    batch_.clear();
    return st;
  }

 private:
  bool overBound() const {
    if (held_.size() > kMaxHeldPackets) return true;
    if (held_.size() < 2) return false;
    // A newest packet older than the oldest (a backwards jump) is left to the
    // release rule, which writes everything but it at the next tick.
    const std::uint32_t d = rtpDiff(held_);
    return d < kBackwards && heldSpanNs(d) > maxSpan_;
  }

  const std::int64_t delay_;
  const std::int64_t maxSpan_;
  std::deque<rtp::Packet> held_;
  std::vector<rtp::Packet> batch_;  // one tick's release
  bool warned_ = false;

 public:
  std::optional<std::uint16_t> lastWritten_;
};

}  // namespace

SteadyTicker::SteadyTicker(std::int64_t periodNs)
    : period_(std::chrono::nanoseconds(periodNs)), next_(base::Clock::now() + period_) {}

JitterTicker::Event SteadyTicker::wait(base::Channel<rtp::Packet>& queue,
                                       std::optional<rtp::Packet>& packet) {
  for (;;) {
    const auto now = base::Clock::now();
    const bool ticking = !stopped_ && pending_;
    // Ticks slept through did nothing and are not taken late.
    if (slept_ && now >= next_) next_ += period_ * ((now - next_) / period_ + 1);
    slept_ = false;
    if (ticking && now >= next_) {
      next_ += period_ * ((now - next_) / period_ + 1);
      return Event::Tick;
    }
    // A packet already queued is taken without the cancellable wait, which
    // registers with a token on every call.
    if (auto queued = queue.tryPop()) {
      packet = std::move(queued);
      return Event::Packet;
    }
    slept_ = !ticking;
    auto popped = queue.pop(never_, ticking ? next_ : base::kNoDeadline);
    switch (popped.status) {
      case base::WaitResult::Ok:
        packet = std::move(popped.value);
        return Event::Packet;
      case base::WaitResult::Closed:
        return Event::Closed;
      case base::WaitResult::Timeout:
      case base::WaitResult::Cancelled:
        break;  // the tick is due now
    }
  }
}

std::optional<std::uint16_t> jitterLoop(base::Channel<rtp::Packet>& queue, WebrtcSender& sender,
                                        std::int64_t delay, JitterTicker& ticker) {
  struct Done {
    JitterTicker& ticker;
    ~Done() {
      ticker.stop();
      base::log::Println("jitterLoop done");
    }
  } done{ticker};

  HeldList held(delay);
  std::optional<rtp::Packet> packet;
  for (;;) {
    ticker.releasePending(held.releasable());
    switch (ticker.wait(queue, packet)) {
      case JitterTicker::Event::Packet:
        held.add(std::move(*packet));
        packet.reset();
        break;
      case JitterTicker::Event::Closed:
        return held.lastWritten_;
      case JitterTicker::Event::Tick:
        if (auto st = held.release(sender); !st) {
          base::log::Println("Failed to send rtp-packte:", st.error());
          return held.lastWritten_;
        }
        break;
    }
  }
}

VideoJitterBuffer::VideoJitterBuffer(std::shared_ptr<WebrtcSender> sender, std::int64_t delay,
                                     std::unique_ptr<JitterTicker> ticker)
    : sender_(std::move(sender)), ticker_(std::move(ticker)) {
  task_ = std::thread([this, delay] {
    lastWritten_ = jitterLoop(packetsCh, *sender_, delay, *ticker_);
    // Nobody drains the queue any more: make every push, waiting or later, fail.
    packetsCh.close();
  });
}

VideoJitterBuffer::~VideoJitterBuffer() { Close(); }

bool VideoJitterBuffer::Push(rtp::Packet packet) {
  // While there is room, offer() takes the packet without the waiting push's
  // token registration. A failed offer consumed only a copy (the payload is
  // shared, the header lists are empty).
  if (packetsCh.offer(packet)) return true;
  return packetsCh.push(std::move(packet));
}

void VideoJitterBuffer::Close() {
  packetsCh.close();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<VideoJitterBuffer> NewVideoJitterBuffer(std::shared_ptr<WebrtcSender> sender,
                                                        std::int64_t delay) {
  return std::make_unique<VideoJitterBuffer>(std::move(sender), delay,
                                             std::make_unique<SteadyTicker>());
}

}  // namespace feedgate
