#include "video/reencoder.h"

#include <algorithm>
#include <chrono>
#include <vector>

namespace video {

Reencoder::Reencoder(std::unique_ptr<Transcoder> transcoder, Sink sink, Dropping dropping,
                     ReencoderOptions options)
    : transcoder_(std::move(transcoder)),
      sink_(std::move(sink)),
      tellDropping_(std::move(dropping)),
      options_(options),
      queue_(options.maxQueued),
      thread_([this] { run(); }) {}

Reencoder::~Reencoder() {
  stop();
  if (thread_.joinable()) thread_.join();
}

void Reencoder::finish() {
  queue_.close();  // the thread drains what is queued, then pop reports Closed
  if (thread_.joinable()) thread_.join();
}

void Reencoder::stop() {
  stopping_.store(true);
  queue_.close();
}

std::optional<base::Error> Reencoder::failure() const {
  std::lock_guard lock(failureMu_);
  return failure_;
}

void Reencoder::configure(base::SharedBytes decoderConfig) {
  // Configurations are few and small; if the queue is full the drop that
  // follows keeps them (dropWaiting).
  if (!queue_.offer(Item(decoderConfig))) {
    dropWaiting();
    queue_.offer(Item(std::move(decoderConfig)));
  }
}

namespace {

// A target in one word, so it passes between threads without a lock: the
// rate in 32 bits, each side in 16 (past any rate or picture the encoder
// makes; larger values are taken as the largest, negative ones as zero).
std::uint64_t pack(const EncodeTarget& t) {
  auto field = [](std::int64_t v, std::int64_t max) {
    return static_cast<std::uint64_t>(std::clamp<std::int64_t>(v, 0, max));
  };
  return field(t.bitrateBps, 0xFFFF'FFFF) << 32 | field(t.width, 0xFFFF) << 16 | field(t.height, 0xFFFF);
}

EncodeTarget unpack(std::uint64_t v) {
  return {static_cast<std::int64_t>(v >> 32), static_cast<int>(v >> 16 & 0xFFFF), static_cast<int>(v & 0xFFFF)};
}

}  // namespace

void Reencoder::setTarget(const EncodeTarget& target) { target_.store(pack(target)); }

std::int64_t Reencoder::now() const {
  if (options_.nowNs) return options_.nowNs();
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

std::int64_t Reencoder::lag(std::int64_t dtsNs, std::int64_t nowNs) {
  const std::uint64_t finished = finishedSeq_.load();
  while (!inFlight_.empty() && inFlight_.front().seq <= finished) inFlight_.pop_front();
  if (inFlight_.empty()) return 0;
  return std::min(dtsNs - inFlight_.front().dtsNs, nowNs - inFlight_.front().arrivedNs);
}

void Reencoder::dropWaiting() {
  std::optional<base::SharedBytes> config;
  while (auto item = queue_.tryPop()) {
    if (auto* c = std::get_if<base::SharedBytes>(&*item)) {
      config = std::move(*c);
    } else {
      queuedBytes_.fetch_sub(std::get<Unit>(*item).au.data.size());
      ++dropped_;
    }
  }
  // Only the unit the thread holds is still on its way.
  const std::uint64_t taken = takenSeq_.load();
  while (!inFlight_.empty() && inFlight_.back().seq > taken) inFlight_.pop_back();
  if (config) queue_.offer(Item(std::move(*config)));
}

void Reencoder::startDropping(const DropStart& why) {
  dropping_ = true;
  dropWaiting();
  bool& told = why.cause == DropStart::Cause::FellBehind ? toldFellBehind_ : toldTooManyBytes_;
  if (told) return;
  told = true;
  if (tellDropping_) tellDropping_(why);
}

void Reencoder::push(AccessUnit au) {
  if (!running_.load() || stopping_.load() || queue_.closed()) return;
  const std::int64_t arrived = now();
  const std::size_t size = au.data.size();
  if (!dropping_) {
    const std::int64_t behind = lag(au.dtsNs, arrived);
    const std::size_t held = queuedBytes_.load() + size;
    if (behind > options_.maxLagNs || queue_.size() >= options_.maxQueued) {
      startDropping({DropStart::Cause::FellBehind, behind, held});
    } else if (held > options_.maxQueuedBytes) {
      startDropping({DropStart::Cause::TooManyBytes, behind, held});
    }
  }
  if (dropping_) {
    if (!au.keyFrame) {
      ++dropped_;
      return;
    }
    dropping_ = false;  // decoding can start again here
  }
  if (queuedBytes_.load() + size > options_.maxQueuedBytes) {
    ++dropped_;  // too large even after the drop: the next key frame tries again
    dropping_ = true;
    return;
  }
  const std::uint64_t seq = nextSeq_++;
  const std::int64_t dts = au.dtsNs;
  queuedBytes_.fetch_add(size);  // before the thread can take it and count it off
  if (queue_.offer(Item(Unit{seq, std::move(au)}))) {
    inFlight_.push_back({seq, dts, arrived});
  } else {
    queuedBytes_.fetch_sub(size);
    ++dropped_;  // full even after the drop: the next key frame tries again
    dropping_ = true;
  }
}

void Reencoder::run() {
  std::vector<EncodedAccessUnit> out;
  bool drained = false;  // ended by finish(), not by a stop, a failure or the sink
  for (;;) {
    auto item = queue_.pop();
    if (!item) {
      drained = true;
      break;
    }
    if (stopping_.load()) break;
    if (auto* config = std::get_if<base::SharedBytes>(&*item)) {
      (void)transcoder_->configure(config->span());  // the session has already checked it
      continue;
    }
    auto& unit = std::get<Unit>(*item);
    queuedBytes_.fetch_sub(unit.au.data.size());
    takenSeq_.store(unit.seq);
    if (const std::uint64_t target = target_.load(); target != appliedTarget_) {
      appliedTarget_ = target;
      transcoder_->setTarget(unpack(target));
    }
    out.clear();
    auto st = transcoder_->transcode(unit.au, keyFrameRequested_.exchange(false), out);
    if (!st) {
      std::lock_guard lock(failureMu_);
      failure_ = st.error();
      break;
    }
    // Transcoded: time spent in a sink that applies back-pressure shows as
    // the next units waiting, so it still counts toward the lag.
    finishedSeq_.store(unit.seq);
    bool sinkOpen = true;
    for (auto& encoded : out) {
      if (!sink_(std::move(encoded))) {
        sinkOpen = false;
        break;
      }
    }
    if (!sinkOpen) break;
  }
  // What the decoder still holds goes out too: the units after these may be
  // forwarded as they came, and no picture may go missing between.
  if (drained && !stopping_.load()) {
    out.clear();
    if (transcoder_->flush(out)) {
      for (auto& encoded : out)
        if (!sink_(std::move(encoded))) break;
    }
  }
  running_.store(false);
  queue_.close();  // later pushes are refused at once
}

}  // namespace video
