// FLV tags and aggregate messages, fed as whole message bodies: the first
// byte is the message type, the next four the timestamp (big-endian), the
// rest the body. Every packet's data must lie inside the message's buffer
// (metadata is re-encoded into a buffer of its own) and carry a known kind.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtmp/flv_tag.h"
#include "rtmp/message.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 5) return 0;
  rtmp::Message msg;
  msg.type = data[0];
  msg.timestamp = (std::uint32_t{data[1]} << 24) | (std::uint32_t{data[2]} << 16) |
                  (std::uint32_t{data[3]} << 8) | data[4];
  msg.payload = base::SharedBytes(base::Buffer(data + 5, data + size));
  std::vector<rtmp::MediaPacket> packets;
  rtmp::appendMediaPackets(msg, packets);
  const auto* begin = msg.payload.data();
  const auto* end = begin + msg.payload.size();
  for (const auto& p : packets) {
    switch (p.kind) {
      case rtmp::kH264AccessUnit:
      case rtmp::kAacFrame:
      case rtmp::kOpusFrame:
      case rtmp::kAacDecoderConfig:
      case rtmp::kOtherAudio:
      case rtmp::kOtherVideo:
      case rtmp::kHevcFrame:
      case rtmp::kHevcSequenceEnd:
      case rtmp::kAv1Frame:
      case rtmp::kAv1SequenceEnd:
        if (p.data.owner() != msg.payload.owner() || p.data.data() < begin || p.data.data() + p.data.size() > end)
          __builtin_trap();
        break;
      case rtmp::kH264DecoderConfig:
      case rtmp::kHevcDecoderConfig:
      case rtmp::kAv1DecoderConfig:
        if (p.timeNs != 0 || p.keyFrame) __builtin_trap();
        if (p.data.data() < begin || p.data.data() + p.data.size() > end) __builtin_trap();
        break;
      case rtmp::kMetadata:
        if (p.data.owner() == msg.payload.owner()) __builtin_trap();
        break;
      default:
        __builtin_trap();
    }
    const bool frame = p.kind == rtmp::kH264AccessUnit || p.kind == rtmp::kHevcFrame || p.kind == rtmp::kAv1Frame;
    if (p.keyFrame && !frame) __builtin_trap();
    // AV1 has no composition time, nor have the records and ends of the enhanced tags.
    const bool enhancedOther = p.kind == rtmp::kHevcDecoderConfig || p.kind == rtmp::kHevcSequenceEnd ||
                               p.kind == rtmp::kAv1DecoderConfig || p.kind == rtmp::kAv1Frame ||
                               p.kind == rtmp::kAv1SequenceEnd;
    if (p.compositionOffsetNs != 0 && enhancedOther) __builtin_trap();
    if ((p.kind == rtmp::kHevcSequenceEnd || p.kind == rtmp::kAv1SequenceEnd) && p.data.size() != 0) __builtin_trap();
  }
  // A plain tag yields at most one packet; only an aggregate yields more.
  if (msg.type != rtmp::kAggregate && packets.size() > 1) __builtin_trap();
  return 0;
}
