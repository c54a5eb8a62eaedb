#include "h264/rtp_packetizer.h"

#include <algorithm>
#include <memory>

#include "base/random.h"
#include "h264/nal_unit.h"

namespace h264 {

namespace {
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::size_t kMinPayloadSize = kFuAHeaderSize + 1;
}  // namespace

std::uint32_t rtpTimestamp(std::int64_t timeNs, std::uint32_t initial) {
  const double seconds = static_cast<double>(timeNs / kNanosPerSecond) +
                         static_cast<double>(timeNs % kNanosPerSecond) / 1e9;
  // |timeNs| < 2^63 ns keeps the product far inside the int64 range.
  const auto ticks = static_cast<std::int64_t>(seconds * kClockRate);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ticks) + initial);
}

RtpPacketizer::RtpPacketizer(std::uint8_t payloadType, std::size_t maxPayloadSize)
    : payloadType_(payloadType & 0x7F), maxPayloadSize_(std::max(maxPayloadSize, kMinPayloadSize)) {}

void RtpPacketizer::initialize(const RandomSource& random) {
  ssrc_ = random();
  initialSequence_ = static_cast<std::uint16_t>(random());
  initialTimestamp_ = random();
  nextSequence_ = initialSequence_;
}

void RtpPacketizer::initialize() { initialize(base::cryptoRandomU32); }

std::vector<rtp::Packet> RtpPacketizer::packetize(std::span<const base::SharedBytes> units,
                                                  std::int64_t timeNs) {
  std::vector<rtp::Packet> out;
  packetizeInto(units, timeNs, out);
  return out;
}

void RtpPacketizer::packetizeInto(std::span<const base::SharedBytes> units, std::int64_t timeNs,
                                  std::vector<rtp::Packet>& out) {
  if (units.empty()) return;
  const std::uint32_t computed = rtpTimestamp(timeNs, initialTimestamp_);
  // Receivers tell access units apart by their timestamps: one that repeats
  // the previous unit's time (some live muxers stamp bursts of frames with one
  // millisecond) would be merged into that picture, so it goes one tick later.
  std::uint32_t timestamp = computed;
  if (haveLast_ && computed == lastComputed_) timestamp = lastTimestamp_ + 1;
  haveLast_ = true;
  lastComputed_ = computed;
  lastTimestamp_ = timestamp;
  // A batch is a run of consecutive units; its running size is what a STAP-A
  // of them would take.
  std::size_t batchBegin = 0;
  std::size_t batchSize = kStapAHeaderSize;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const std::size_t grown = batchSize + kStapALengthSize + units[i].size();
    if (grown <= maxPayloadSize_) {
      batchSize = grown;
      continue;
    }
    if (i > batchBegin) writeBatch(units.subspan(batchBegin, i - batchBegin), false, timestamp, out);
    batchBegin = i;
    batchSize = kStapAHeaderSize + kStapALengthSize + units[i].size();
  }
  if (units.size() > batchBegin)
    writeBatch(units.subspan(batchBegin), true, timestamp, out);
}

void RtpPacketizer::writeBatch(std::span<const base::SharedBytes> batch, bool marker,
                               std::uint32_t timestamp, std::vector<rtp::Packet>& out) {
  if (batch.size() >= 2)
    writeStapA(batch, timestamp, out);
  else if (batch.front().size() < maxPayloadSize_)
    writeSingle(batch.front(), timestamp, out);
  else
    writeFuA(batch.front(), timestamp, out);
  out.back().marker = marker;
}

rtp::Packet& RtpPacketizer::newPacket(std::uint32_t timestamp, std::vector<rtp::Packet>& out) {
  rtp::Packet& p = out.emplace_back();
  p.payloadType = payloadType_;
  p.sequenceNumber = nextSequence_++;
  p.timestamp = timestamp;
  p.ssrc = ssrc_;
  return p;
}

void RtpPacketizer::writeSingle(const base::SharedBytes& unit, std::uint32_t timestamp,
                                std::vector<rtp::Packet>& out) {
  newPacket(timestamp, out).payload = unit;  // a view: no copy
}

void RtpPacketizer::writeStapA(std::span<const base::SharedBytes> batch, std::uint32_t timestamp,
                               std::vector<rtp::Packet>& out) {
  std::size_t size = kStapAHeaderSize;
  for (const auto& u : batch) size += kStapALengthSize + u.size();
  base::Buffer buf;
  buf.reserve(size);
  buf.push_back(kStapAType);  // F=0 NRI=0 type=24
  for (const auto& u : batch) {
    buf.push_back(static_cast<std::uint8_t>(u.size() >> 8));
    buf.push_back(static_cast<std::uint8_t>(u.size()));
    buf.insert(buf.end(), u.data(), u.data() + u.size());
  }
  newPacket(timestamp, out).payload = base::SharedBytes(std::move(buf));
}

void RtpPacketizer::writeFuA(const base::SharedBytes& unit, std::uint32_t timestamp,
                             std::vector<rtp::Packet>& out) {
  const std::uint8_t header = unit[0];
  const std::uint8_t indicator = (header & kNalNriMask) | kFuAType;
  const std::size_t pieceMax = maxPayloadSize_ - kFuAHeaderSize;
  const std::size_t rest = unit.size() - 1;
  const std::size_t fragments = (rest + pieceMax - 1) / pieceMax;

  // All fragments of the unit live in one buffer; each packet views its part.
  auto buf = std::make_shared<base::Buffer>(rest + fragments * kFuAHeaderSize);
  std::uint8_t* w = buf->data();
  const std::uint8_t* r = unit.data() + 1;
  std::size_t offset = 0;
  for (std::size_t f = 0; f < fragments; ++f) {
    const std::size_t piece = std::min(pieceMax, rest - f * pieceMax);
    std::uint8_t fuHeader = nalType(header);
    if (f == 0) fuHeader |= kFuStartBit;
    if (f + 1 == fragments) fuHeader |= kFuEndBit;
    w[0] = indicator;
    w[1] = fuHeader;
    std::copy_n(r, piece, w + kFuAHeaderSize);
    newPacket(timestamp, out).payload = base::SharedBytes(buf, offset, kFuAHeaderSize + piece);
    w += kFuAHeaderSize + piece;
    r += piece;
    offset += kFuAHeaderSize + piece;
  }
}

}  // namespace h264
