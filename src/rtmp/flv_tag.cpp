#include "rtmp/flv_tag.h"

#include "rtmp/amf0.h"
#include "rtmp/command.h"
#include "rtmp/wire.h"

namespace rtmp {

namespace {

constexpr std::uint8_t kCodecAvc = 7;
// HEVC as CDNs' encoders sent it before enhanced RTMP: AVC's tag layout
// (packet type, composition time) around an hvcC record or NAL units.
constexpr std::uint8_t kCodecHevcLegacy = 12;
constexpr std::uint8_t kAvcSequenceHeader = 0;
constexpr std::uint8_t kAvcNalu = 1;
constexpr std::uint8_t kAvcEndOfSequence = 2;
constexpr std::size_t kAvcTagHeaderSize = 5;  // frame type/codec, packet type, 24-bit composition time
constexpr std::uint8_t kFrameKey = 1;

constexpr std::uint8_t kSoundAac = 10;
constexpr std::uint8_t kSoundOpus = 13;
constexpr std::uint8_t kAacSequenceHeader = 0;
constexpr std::uint8_t kAacRaw = 1;

// Enhanced RTMP: sound format 9 announces an extended header, with the
// packet type in the low nibble and the codec as a FourCC.
constexpr std::uint8_t kSoundExHeader = 9;
constexpr std::uint8_t kExSequenceStart = 0;
constexpr std::uint8_t kExCodedFrames = 1;
constexpr std::uint8_t kExMultitrack = 5;
constexpr std::uint8_t kExModEx = 7;
constexpr std::size_t kFourCcSize = 4;
constexpr std::uint32_t fourCc(const char (&s)[5]) {
  return std::uint32_t{std::uint8_t(s[0])} << 24 | std::uint32_t{std::uint8_t(s[1])} << 16 |
         std::uint32_t{std::uint8_t(s[2])} << 8 | std::uint8_t(s[3]);
}
constexpr std::uint32_t kFourCcOpus = fourCc("Opus");
constexpr std::uint32_t kFourCcAvc = fourCc("avc1");
constexpr std::uint32_t kFourCcAac = fourCc("mp4a");
constexpr std::uint32_t kFourCcHevc = fourCc("hvc1");
constexpr std::uint32_t kFourCcAv1 = fourCc("av01");

// Enhanced RTMP video: the top bit of the first byte announces the extended
// header, with the frame type in the three bits below it, the packet type in
// the low nibble and the codec as a FourCC.
constexpr std::uint8_t kVideoExHeader = 0x80;
constexpr std::uint8_t kExSequenceEnd = 2;
constexpr std::uint8_t kExCodedFramesX = 3;  // no composition time: it is 0
constexpr std::uint8_t kExVideoMultitrack = 6;
constexpr std::uint8_t kFrameCommand = 5;
constexpr std::size_t kCompositionTimeSize = 3;

constexpr std::size_t kFlvTagHeaderSize = 11;
constexpr std::size_t kBackPointerSize = 4;

constexpr std::int64_t kNsPerMs = 1'000'000;

// Where an enhanced audio or video tag's FourCC starts, past any ModEx
// headers (whose only kind so far, a nanosecond offset, the millisecond clock
// does without), with the packet type they end in; 0 when the tag is too short.
std::size_t exHeader(std::span<const std::uint8_t> body, std::uint8_t& packetType) {
  std::size_t pos = 1;
  packetType = body[0] & 0x0F;
  while (packetType == kExModEx) {
    if (body.size() < pos + 1) return 0;
    std::size_t size = std::size_t{body[pos]} + 1;
    pos += 1;
    if (size == 256) {
      if (body.size() < pos + 2) return 0;
      size = wire::u16be(body.data() + pos) + std::size_t{1};
      pos += 2;
    }
    if (body.size() < pos + size + 1) return 0;
    pos += size;
    packetType = body[pos] & 0x0F;
    pos += 1;
  }
  return body.size() >= pos + kFourCcSize ? pos : 0;
}

// The packet kinds of a video FourCC the bridge reads; none for the rest.
struct ExVideoKinds {
  int config = 0, frame = 0, end = 0;
  bool compositionTime = false;  // coded frames of type 1 carry one
};

ExVideoKinds exVideoKinds(std::uint32_t codec) {
  if (codec == kFourCcAvc) return {kH264DecoderConfig, kH264AccessUnit, 0, true};
  if (codec == kFourCcHevc) return {kHevcDecoderConfig, kHevcFrame, kHevcSequenceEnd, true};
  if (codec == kFourCcAv1) return {kAv1DecoderConfig, kAv1Frame, kAv1SequenceEnd, false};
  return {};
}

void appendExVideo(std::uint32_t ts, const base::SharedBytes& body, std::vector<MediaPacket>& out) {
  const std::uint8_t frameType = (body[0] >> 4) & 0x07;
  std::uint8_t packetType = 0;
  const std::size_t at = exHeader(body.span(), packetType);
  if (at == 0 || frameType == kFrameCommand) return;
  MediaPacket p;
  p.timeNs = std::int64_t{ts} * kNsPerMs;
  const ExVideoKinds kinds = packetType == kExVideoMultitrack ? ExVideoKinds{} : exVideoKinds(wire::u32be(body.data() + at));
  if (kinds.frame == 0) {
    p.kind = kOtherVideo;
    p.data = body;
    out.push_back(std::move(p));
    return;
  }
  // H.264 in the enhanced form carries the same records as the legacy tags.
  std::size_t dataAt = at + kFourCcSize;
  if (packetType == kExSequenceStart) {
    p.kind = kinds.config;
    p.timeNs = 0;
  } else if (packetType == kExCodedFrames || packetType == kExCodedFramesX) {
    if (packetType == kExCodedFrames && kinds.compositionTime) {
      if (body.size() < dataAt + kCompositionTimeSize) return;
      p.compositionOffsetNs = std::int64_t{wire::s24be(body.data() + dataAt)} * kNsPerMs;
      dataAt += kCompositionTimeSize;
    }
    p.kind = kinds.frame;
    p.keyFrame = frameType == kFrameKey;
  } else if (packetType == kExSequenceEnd && kinds.end != 0) {
    p.kind = kinds.end;
    p.data = body.sub(body.size(), 0);  // whatever follows the FourCC means nothing
    out.push_back(std::move(p));
    return;
  } else {
    return;  // H.264's sequence end, metadata, MPEG-2 TS sequence start
  }
  p.data = body.sub(dataAt, body.size() - dataAt);
  out.push_back(std::move(p));
}

void appendVideo(std::uint32_t ts, const base::SharedBytes& body, std::vector<MediaPacket>& out) {
  if (body.size() < 1) return;
  if (body[0] & kVideoExHeader) return appendExVideo(ts, body, out);
  std::uint8_t frameType = body[0] >> 4, codec = body[0] & 0x0F;
  if (codec != kCodecAvc && codec != kCodecHevcLegacy) {
    MediaPacket p;
    p.kind = kOtherVideo;
    p.timeNs = std::int64_t{ts} * kNsPerMs;
    p.data = body;
    out.push_back(std::move(p));
    return;
  }
  if (body.size() < kAvcTagHeaderSize) return;
  const bool hevc = codec == kCodecHevcLegacy;
  std::uint8_t packetType = body[1];
  MediaPacket p;
  p.legacyHevc = hevc;
  p.compositionOffsetNs = std::int64_t{wire::s24be(body.data() + 2)} * kNsPerMs;
  p.data = body.sub(kAvcTagHeaderSize, body.size() - kAvcTagHeaderSize);
  if (packetType == kAvcSequenceHeader) {
    p.kind = hevc ? kHevcDecoderConfig : kH264DecoderConfig;
    p.timeNs = 0;
    if (hevc) p.compositionOffsetNs = 0;  // as the enhanced record has none
  } else if (packetType == kAvcNalu) {
    p.kind = hevc ? kHevcFrame : kH264AccessUnit;
    p.keyFrame = frameType == kFrameKey;
    p.timeNs = std::int64_t{ts} * kNsPerMs;
  } else if (packetType == kAvcEndOfSequence && hevc) {
    p.kind = kHevcSequenceEnd;
    p.compositionOffsetNs = 0;
    p.timeNs = std::int64_t{ts} * kNsPerMs;
    p.data = body.sub(body.size(), 0);
  } else {
    return;  // H.264's end of sequence
  }
  out.push_back(std::move(p));
}

void appendExAudio(const base::SharedBytes& body, MediaPacket& p, std::vector<MediaPacket>& out) {
  std::uint8_t packetType = 0;
  const std::size_t at = exHeader(body.span(), packetType);
  if (at == 0) return;
  const std::uint32_t codec = wire::u32be(body.data() + at);
  const std::size_t dataAt = at + kFourCcSize;
  if (packetType == kExMultitrack || (codec != kFourCcOpus && codec != kFourCcAac)) {
    p.kind = kOtherAudio;
    p.data = body;
  } else if (packetType == kExCodedFrames) {
    p.kind = codec == kFourCcOpus ? kOpusFrame : kAacFrame;
    p.data = body.sub(dataAt, body.size() - dataAt);
  } else if (packetType == kExSequenceStart && codec == kFourCcAac) {
    p.kind = kAacDecoderConfig;
    p.data = body.sub(dataAt, body.size() - dataAt);
  } else {
    return;  // Opus's ID header (every packet's TOC says what it needs), sequence end, ...
  }
  out.push_back(std::move(p));
}

void appendAudio(std::uint32_t ts, const base::SharedBytes& body, std::vector<MediaPacket>& out) {
  if (body.size() < 1) return;
  std::uint8_t format = body[0] >> 4;
  MediaPacket p;
  p.timeNs = std::int64_t{ts} * kNsPerMs;
  if (format == kSoundExHeader) return appendExAudio(body, p, out);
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
    p.kind = kOtherAudio;
    p.data = body;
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

void appendAggregateTags(std::uint32_t ts, const base::SharedBytes& body, std::vector<MediaPacket>& out) {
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

// Each tag's packet would be a view into the whole aggregate: a small one
// is copied out, so a tiny video tag beside a large ignored one does not keep
// the aggregate alive while it waits in the jitter buffer.
void appendAggregate(std::uint32_t ts, const base::SharedBytes& body, std::vector<MediaPacket>& out) {
  const std::size_t before = out.size();
  appendAggregateTags(ts, body, out);
  for (std::size_t i = before; i < out.size(); ++i) out[i].data = out[i].data.compacted();
}

// A FourCC as text for the log; bytes outside printable ASCII become '?'.
std::string fourCcText(std::span<const std::uint8_t> code) {
  std::string text;
  for (std::uint8_t b : code) text += b >= 0x20 && b < 0x7F ? static_cast<char>(b) : '?';
  return text;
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

std::string otherAudioName(std::span<const std::uint8_t> body) {
  if (body.empty()) return "unknown";
  const std::uint8_t format = body[0] >> 4;
  if (format == kSoundExHeader) {
    std::uint8_t packetType = 0;
    const std::size_t at = exHeader(body, packetType);
    if (at == 0) return "unknown";
    if (packetType == kExMultitrack) return "multitrack audio";
    return fourCcText(body.subspan(at, kFourCcSize));
  }
  static constexpr const char* kNames[16] = {
      "Linear PCM", "ADPCM",       "MP3",          "Linear PCM (little-endian)", "Nellymoser 16 kHz",
      "Nellymoser 8 kHz", "Nellymoser", "G.711 A-law", "G.711 mu-law", "unknown",
      "AAC",        "Speex",       "unknown",      "Opus",         "MP3 8 kHz", "device-specific sound"};
  return kNames[format];
}

std::string otherVideoName(std::span<const std::uint8_t> body) {
  if (body.empty()) return "unknown";
  if (body[0] & kVideoExHeader) {
    std::uint8_t packetType = 0;
    const std::size_t at = exHeader(body, packetType);
    if (at == 0) return "unknown";
    if (packetType == kExVideoMultitrack) return "multitrack video";
    const std::string tag = fourCcText(body.subspan(at, kFourCcSize));
    static const std::pair<const char*, const char*> kKnown[] = {
        {"hvc1", "HEVC"}, {"av01", "AV1"}, {"vp09", "VP9"}, {"vp08", "VP8"}};
    for (const auto& [code, name] : kKnown)
      if (tag == code) return std::string(name) + " (" + tag + ")";
    return tag;
  }
  static constexpr const char* kNames[16] = {
      nullptr,           "JPEG",    "Sorenson H.263", "Screen video", "On2 VP6", "On2 VP6 with alpha channel",
      "Screen video 2",  nullptr,   nullptr,          nullptr,        nullptr,   nullptr,
      "HEVC",            "AV1",     nullptr,          nullptr};
  const int id = body[0] & 0x0F;
  const std::string idText = "FLV codec id " + std::to_string(id);
  return kNames[id] != nullptr ? std::string(kNames[id]) + " (" + idText + ")" : idText;
}

std::string videoCodecName(const MediaPacket& p) {
  switch (p.kind) {
    case kH264DecoderConfig:
    case kH264AccessUnit:
      return "H.264";
    case kHevcDecoderConfig:
    case kHevcFrame:
    case kHevcSequenceEnd:
      return p.legacyHevc ? "HEVC (FLV codec id 12)" : "HEVC (hvc1)";
    case kAv1DecoderConfig:
    case kAv1Frame:
    case kAv1SequenceEnd:
      return "AV1 (av01)";
    default:
      return otherVideoName(p.data.span());
  }
}

void appendMediaPackets(const Message& msg, std::vector<MediaPacket>& out) {
  if (msg.type == kAggregate) return appendAggregate(msg.timestamp, msg.payload, out);
  appendTagPackets(msg.type, msg.timestamp, msg.payload, out);
}

}  // namespace rtmp
