#include "ingest/media_jitter_buffer.h"

#include <vector>

#include "base/log.h"

namespace ingest {

SteadyTicker::SteadyTicker(std::int64_t periodNs)
    : period_(std::chrono::nanoseconds(periodNs)), next_(base::Clock::now() + period_) {}

JitterTicker::Event SteadyTicker::wait(base::Channel<MediaUnit>& queue, std::optional<MediaUnit>& unit) {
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
    // A unit already queued is taken without the cancellable wait, which
    // registers with a token on every call.
    if (auto queued = queue.tryPop()) {
      unit = std::move(queued);
      return Event::Unit;
    }
    slept_ = !ticking;
    auto popped = queue.pop(never_, ticking ? next_ : base::kNoDeadline);
    switch (popped.status) {
      case base::WaitResult::Ok:
        unit = std::move(popped.value);
        return Event::Unit;
      case base::WaitResult::Closed:
        return Event::Closed;
      case base::WaitResult::Timeout:
      case base::WaitResult::Cancelled:
        break;  // the tick is due now
    }
  }
}

std::optional<std::uint16_t> jitterLoop(base::Channel<MediaUnit>& queue, WebrtcSender& sender,
                                        std::int64_t delay, JitterTicker& ticker, JitterGauges* gauges) {
  return jitterLoop(queue, JitterSenders{&sender}, delay, ticker, gauges)[kVideoTrack];
}

LastWritten jitterLoop(base::Channel<MediaUnit>& queue, const JitterSenders& senders, std::int64_t delay,
                       JitterTicker& ticker, JitterGauges* gauges) {
  struct Done {
    JitterTicker& ticker;
    ~Done() {
      ticker.stop();
      base::log::println("jitterLoop done");
    }
  } done{ticker};

  ReleaseRule rule(delay);
  // One tick's release per track, their room kept from tick to tick.
  std::array<std::vector<rtp::Packet>, kTracks> batches;
  LastWritten lastWritten;
  std::uint64_t lost = 0;  // not written: the rest of a failed batch, what was held at the end
  auto report = [&] {
    if (gauges == nullptr) return;
    gauges->dropped.store(rule.droppedOverBound() + lost, std::memory_order_relaxed);
    gauges->heldSpanMs.store(rule.heldSpanMs(), std::memory_order_relaxed);
  };
  // The task is ending: what is still held goes unsent.
  auto dropHeld = [&] {
    lost += rule.held();
    for (const auto& batch : batches) lost += batch.size();
    if (gauges == nullptr) return;
    gauges->dropped.store(rule.droppedOverBound() + lost, std::memory_order_relaxed);
    gauges->heldSpanMs.store(0, std::memory_order_relaxed);
  };
  std::optional<MediaUnit> unit;
  for (;;) {
    ticker.releasePending(rule.releasable());
    switch (ticker.wait(queue, unit)) {
      case JitterTicker::Event::Unit:
        // A unit for a track without a sender is not held at all.
        if (unit->track < kTracks && senders[unit->track] != nullptr)
          for (auto& packet : unit->packets) rule.add(std::move(packet), unit->clock, unit->track);
        unit.reset();
        report();
        break;
      case JitterTicker::Event::Closed:
        dropHeld();
        return lastWritten;
      case JitterTicker::Event::Tick: {
        rule.release(batches);
        for (std::size_t track = 0; track < kTracks; ++track) {
          auto& batch = batches[track];
          if (batch.empty()) continue;
          // What one tick releases goes to each track's sender as one batch.
          std::size_t written = 0;
          auto st = senders[track]->writeRTPBatch(batch, written);
          if (written > 0) lastWritten[track] = batch[written - 1].sequenceNumber;
          lost += batch.size() - written;
          batch.clear();
          if (!st) {
            base::log::println("Failed to send rtp-packte:", st.error());
            dropHeld();  // with the other tracks' batches of this tick
            return lastWritten;
          }
        }
        report();
        break;
      }
    }
  }
}

MediaJitterBuffer::MediaJitterBuffer(std::shared_ptr<WebrtcSender> sender, std::int64_t delay,
                                     std::unique_ptr<JitterTicker> ticker, std::shared_ptr<WebrtcSender> audioSender,
                                     std::vector<std::shared_ptr<WebrtcSender>> layerSenders)
    : sender_(std::move(sender)),
      audioSender_(std::move(audioSender)),
      layerSenders_(std::move(layerSenders)),
      ticker_(std::move(ticker)) {
  JitterSenders senders{sender_.get(), audioSender_.get()};
  for (std::size_t i = 0; i < layerSenders_.size() && i < kLayerTracks; ++i)
    senders[kFirstLayerTrack + i] = layerSenders_[i].get();
  task_ = std::thread([this, delay, senders] {
    lastWritten_ = jitterLoop(packetsCh_, senders, delay, *ticker_, &gauges_);
    // Nobody drains the queue any more: make every push, waiting or later, fail.
    packetsCh_.close();
  });
}

MediaJitterBuffer::~MediaJitterBuffer() { close(); }

bool MediaJitterBuffer::push(MediaUnit unit) { return packetsCh_.push(std::move(unit)); }

void MediaJitterBuffer::close() {
  packetsCh_.close();
  if (task_.joinable()) task_.join();
}

std::unique_ptr<MediaJitterBuffer> newMediaJitterBuffer(std::shared_ptr<WebrtcSender> sender, std::int64_t delay,
                                                        std::shared_ptr<WebrtcSender> audioSender,
                                                        std::vector<std::shared_ptr<WebrtcSender>> layerSenders) {
  return std::make_unique<MediaJitterBuffer>(std::move(sender), delay, std::make_unique<SteadyTicker>(),
                                             std::move(audioSender), std::move(layerSenders));
}

}  // namespace ingest
