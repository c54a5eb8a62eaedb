/*
 * Turns the NAL units of one access unit into RTP payloads within the maximum size.
 * packetizeInto() gathers consecutive units while a STAP-A of them would fit and passes each run
 * to writeBatch(), which picks the form: several units share one STAP-A, a lone unit goes whole or
 * is cut into FU-A fragments. Packets are appended to `out` with only payload and marker set here.
 */
#include "h264/rtp_packetizer.h"

#include <algorithm>
#include <memory>

#include "h264/nal_unit.h"

namespace h264 {

namespace {
// Leaves room for at least one byte of the unit in a fragment; without it pieceMax in writeFuA()
// could be zero, and the fragment count divides by it.
constexpr std::size_t kMinPayloadSize = kFuAHeaderSize + 1;
}  // namespace

RtpPacketizer::RtpPacketizer(std::size_t maxPayloadSize)
    : maxPayloadSize_(std::max(maxPayloadSize, kMinPayloadSize)) {}

std::vector<rtp::Packet> RtpPacketizer::packetize(std::span<const base::SharedBytes> units) const {
  std::vector<rtp::Packet> out;
  packetizeInto(units, out);
  return out;
}

void RtpPacketizer::packetizeInto(std::span<const base::SharedBytes> units, std::vector<rtp::Packet>& out) const {
  if (units.empty()) return;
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
    // The run is empty only when the very first unit is already too large to batch.
    if (i > batchBegin) writeBatch(units.subspan(batchBegin, i - batchBegin), false, out);
    batchBegin = i;
    // This may exceed the maximum by itself; then no later unit can join, and the unit reaches
    // writeBatch() alone.
    batchSize = kStapAHeaderSize + kStapALengthSize + units[i].size();
  }
  if (units.size() > batchBegin) writeBatch(units.subspan(batchBegin), true, out);
}

void RtpPacketizer::writeBatch(std::span<const base::SharedBytes> batch, bool marker,
                               std::vector<rtp::Packet>& out) const {
  if (batch.size() >= 2)
    writeStapA(batch, out);
  else if (batch.front().size() < maxPayloadSize_)
    writeSingle(batch.front(), out);
  else
    writeFuA(batch.front(), out);
  // Each form appends at least one packet, so back() is the last of this batch. Only the final
  // batch passes true, which puts the marker on the access unit's last packet.
  out.back().marker = marker;
}

void RtpPacketizer::writeSingle(const base::SharedBytes& unit, std::vector<rtp::Packet>& out) {
  out.emplace_back().payload = unit;  // a view: no copy
}

void RtpPacketizer::writeStapA(std::span<const base::SharedBytes> batch, std::vector<rtp::Packet>& out) {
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
  out.emplace_back().payload = base::SharedBytes(std::move(buf));
}

void RtpPacketizer::writeFuA(const base::SharedBytes& unit, std::vector<rtp::Packet>& out) const {
  const std::uint8_t header = unit[0];
  const std::uint8_t indicator = (header & kNalNriMask) | kFuAType;
  const std::size_t pieceMax = maxPayloadSize_ - kFuAHeaderSize;
  // The header byte is not copied: its NRI bits travel in the indicator and its type in each FU
  // header.
  const std::size_t rest = unit.size() - 1;
  // Rounded up: a rest of 2500 with pieceMax 1000 gives 3 fragments of 1000, 1000 and 500 bytes.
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
    out.emplace_back().payload = base::SharedBytes(buf, offset, kFuAHeaderSize + piece);
    w += kFuAHeaderSize + piece;
    r += piece;
    offset += kFuAHeaderSize + piece;
  }
}

}  // namespace h264
