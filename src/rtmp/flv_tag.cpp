#include "rtmp/flv_tag.h"

#include "rtmp/amf0.h"
#include "rtmp/command.h"
#include "rtmp/wire.h"

namespace rtmp {

namespace {

constexpr std::uint8_t kCodecAvc = 7;
constexpr std::uint8_t kAvcSequenceHeader = 0;
constexpr std::uint8_t kAvcNalu = 1;
constexpr std::size_t kAvcTagHeaderSize = 5;  // frame type/codec, packet type, 24-bit composition time
constexpr std::uint8_t kFrameKey = 1;

constexpr std::uint8_t kSoundAac = 10;
constexpr std::uint8_t kSoundOpus = 13;
constexpr std::uint8_t kAacSequenceHeader = 0;
constexpr std::uint8_t kAacRaw = 1;

constexpr std::size_t kFlvTagHeaderSize = 11;
constexpr std::size_t kBackPointerSize = 4;

constexpr std::int64_t kNsPerMs = 1'000'000;

void appendVideo(std::uint32_t ts, const base::SharedBytes& body, std::vector<MediaPacket>& out) {
  if (body.size() < 1) return;
  std::uint8_t frameType = body[0] >> 4, codec = body[0] & 0x0F;
  if (codec != kCodecAvc || body.size() < kAvcTagHeaderSize) return;
  std::uint8_t packetType = body[1];
  MediaPacket p;
  p.compositionOffsetNs = std::int64_t{wire::s24be(body.data() + 2)} * kNsPerMs;
  p.data = body.sub(kAvcTagHeaderSize, body.size() - kAvcTagHeaderSize);
  if (packetType == kAvcSequenceHeader) {
    p.kind = kH264DecoderConfig;
    p.timeNs = 0;
  } else if (packetType == kAvcNalu) {
    p.kind = kH264AccessUnit;
    p.keyFrame = frameType == kFrameKey;
    p.timeNs = std::int64_t{ts} * kNsPerMs;
  } else {
    return;  // end of sequence
  }
  out.push_back(std::move(p));
}

void appendAudio(std::uint32_t ts, const base::SharedBytes& body, std::vector<MediaPacket>& out) {
  if (body.size() < 1) return;
  std::uint8_t format = body[0] >> 4;
  MediaPacket p;
  p.timeNs = std::int64_t{ts} * kNsPerMs;
  if (format == kSoundAac) {
    if (body.size() < 2) return;
    if (body[1] == kAacSequenceHeader)
      p.kind = kAacDecoderConfig;
    else if (body[1] == kAacRaw)
      p.kind = kAacFrame;
    else
      return;
    p.data = body.sub(2, body.size() - 2);
  } else if (format == kSoundOpus) {
    p.kind = kOpusFrame;
    p.data = body.sub(1, body.size() - 1);
  } else {
    return;
  }
  out.push_back(std::move(p));
}

// "@setDataFrame" "onMetaData" {...} (or without the first) becomes the
// AMF0 of "onMetaData" {...}, as an FLV file holds it.
void appendScript(std::uint8_t type, std::uint32_t ts, const base::SharedBytes& body, std::vector<MediaPacket>& out) {
  auto values = type == kDataAmf0 ? decodeAmf0(body.span()) : decodeAmf3MessageValues(body.span());
  if (!values) return;
  std::span<const AmfValue> v(*values);
  if (!v.empty() && v[0].isString() && v[0].text == "@setDataFrame") v = v.subspan(1);
  if (v.empty() || !v[0].isString() || v[0].text != "onMetaData") return;
  MediaPacket p;
  p.kind = kMetadata;
  p.timeNs = std::int64_t{ts} * kNsPerMs;
  p.data = base::SharedBytes(encodeAmf0(v));
  out.push_back(std::move(p));
}

void appendAggregate(std::uint32_t ts, const base::SharedBytes& body, std::vector<MediaPacket>& out) {
  std::size_t pos = 0;
  bool first = true;
  std::uint32_t firstTagTs = 0;
  while (body.size() - pos >= kFlvTagHeaderSize + kBackPointerSize) {
    const std::uint8_t* h = body.data() + pos;
    std::uint8_t tagType = h[0] & 0x1F;
    std::size_t size = wire::u24be(h + 1);
    std::uint32_t tagTs = wire::u24be(h + 4) | (std::uint32_t{h[7]} << 24);
    if (body.size() - pos - kFlvTagHeaderSize - kBackPointerSize < size) return;
    if (first) {
      firstTagTs = tagTs;
      first = false;
    }
    appendTagPackets(tagType, ts + tagTs - firstTagTs, body.sub(pos + kFlvTagHeaderSize, size), out);
    pos += kFlvTagHeaderSize + size + kBackPointerSize;
  }
}

}  // namespace

void appendTagPackets(std::uint8_t tagType, std::uint32_t ts, const base::SharedBytes& body,
                      std::vector<MediaPacket>& out) {
  switch (tagType) {
    case kVideo:
      return appendVideo(ts, body, out);
    case kAudio:
      return appendAudio(ts, body, out);
    case kDataAmf0:
    case kDataAmf3:
      return appendScript(tagType, ts, body, out);
    default:
      return;
  }
}

void appendMediaPackets(const Message& msg, std::vector<MediaPacket>& out) {
  if (msg.type == kAggregate) return appendAggregate(msg.timestamp, msg.payload, out);
  appendTagPackets(msg.type, msg.timestamp, msg.payload, out);
}

}  // namespace rtmp
