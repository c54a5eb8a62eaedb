#include "rtp/rtp_stream.h"

#include "base/random.h"

namespace rtp {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
}  // namespace

std::uint32_t rtpTimestamp(std::int64_t timeNs, std::uint32_t clockRate, std::uint32_t initial) {
  const double seconds = static_cast<double>(timeNs / kNanosPerSecond) +
                         static_cast<double>(timeNs % kNanosPerSecond) / 1e9;
  // |timeNs| < 2^63 ns keeps the product far inside the int64 range at any
  // clock rate media uses (up to 192 kHz).
  const auto ticks = static_cast<std::int64_t>(seconds * clockRate);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks) + initial);
}

Stream::Stream(std::uint8_t payloadType, std::uint32_t clockRate)
    : payloadType_(payloadType & 0x7F), clockRate_(clockRate) {}

void Stream::initialize(const RandomSource& random) {
  ssrc_ = random();
  initialSequence_ = static_cast<std::uint16_t>(random());
  initialTimestamp_ = random();
  nextSequence_ = initialSequence_;
}

void Stream::initialize() { initialize(base::cryptoRandomU32); }

void Stream::adopt(const StreamIdentity& identity) {
  ssrc_ = identity.ssrc;
  payloadType_ = identity.payloadType & 0x7F;
}

void Stream::stamp(std::span<Packet> unit, std::int64_t timeNs) {
  if (unit.empty()) return;
  const std::uint32_t computed = rtpTimestamp(timeNs, clockRate_, initialTimestamp_);
  // Receivers tell units apart by their timestamps: one that repeats the
  // previous unit's time (some live muxers stamp bursts of frames with one
  // millisecond) would be merged into it, so it goes one tick later.
  std::uint32_t timestamp = computed;
  if (haveLast_ && computed == lastComputed_) timestamp = lastTimestamp_ + 1;
  haveLast_ = true;
  lastComputed_ = computed;
  lastTimestamp_ = timestamp;
  for (Packet& p : unit) {
    p.payloadType = payloadType_;
    p.sequenceNumber = nextSequence_++;
    p.timestamp = timestamp;
    p.ssrc = ssrc_;
  }
}

}  // namespace rtp
