#include "rtp/rtp_packet.h"

#include <algorithm>

namespace rtp {

namespace {

// RFC 8285 header extension forms, selected by the profile field.
constexpr std::uint16_t kOneByteProfile = 0xBEDE;
constexpr std::uint16_t kTwoByteProfileMask = 0xFFF0;
constexpr std::uint16_t kTwoByteProfile = 0x1000;
constexpr std::size_t kExtensionHeaderSize = 4;  // profile + length in words
constexpr std::size_t kMaxCsrc = 15;             // the CC field has 4 bits
constexpr std::size_t kOneByteMaxLen = 16;
constexpr std::size_t kTwoByteMaxLen = 255;
constexpr std::size_t kMaxExtensionBytes = 0xFFFF * 4;

enum class ExtForm { OneByte, TwoByte, Raw };

ExtForm formOf(std::uint16_t profile) {
  if (profile == kOneByteProfile) return ExtForm::OneByte;
  if ((profile & kTwoByteProfileMask) == kTwoByteProfile) return ExtForm::TwoByte;
  return ExtForm::Raw;
}

// Data bytes one element takes on the wire. The one-byte form cannot say
// "zero bytes" (L = length - 1), so an empty element carries one zero byte.
std::size_t elementLen(ExtForm form, const Extension& e) {
  switch (form) {
    case ExtForm::OneByte:
      return std::clamp<std::size_t>(e.payload.size(), 1, kOneByteMaxLen);
    case ExtForm::TwoByte:
      return std::min(e.payload.size(), kTwoByteMaxLen);
    case ExtForm::Raw:
      break;
  }
  return std::min(e.payload.size(), kMaxExtensionBytes);
}

// Size of the extension data (without its 4-byte header), padded to words.
std::size_t extensionDataSize(const Packet& p) {
  ExtForm form = formOf(p.extensionProfile);
  std::size_t n = 0;
  if (form == ExtForm::Raw) {
    // Without RFC 8285 framing the block is one opaque payload.
    if (!p.extensions.empty()) n = elementLen(form, p.extensions.front());
  } else {
    const std::size_t elementHeader = form == ExtForm::OneByte ? 1 : 2;
    for (const auto& e : p.extensions) {
      const std::size_t next = n + elementHeader + elementLen(form, e);
      if (next > kMaxExtensionBytes) break;  // what does not fit is left out
      n = next;
    }
  }
  n = (n + 3) / 4 * 4;
  return std::min(n, kMaxExtensionBytes);
}

void putU16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}

void putU32(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace

std::size_t Packet::headerSize() const {
  std::size_t n = kFixedHeaderSize + 4 * std::min(csrc.size(), kMaxCsrc);
  if (extension) n += kExtensionHeaderSize + extensionDataSize(*this);
  return n;
}

std::size_t Packet::marshalHeaderTo(std::span<std::uint8_t> out) const {
  const std::size_t size = headerSize();
  if (out.size() < size) return 0;
  std::uint8_t* p = out.data();
  const std::size_t cc = std::min(csrc.size(), kMaxCsrc);
  // V(2) P(1) X(1) CC(4) | M(1) PT(7)
  p[0] = static_cast<std::uint8_t>((version & 0x03) << 6 | (padding ? 0x20 : 0) |
                                   (extension ? 0x10 : 0) | cc);
  p[1] = static_cast<std::uint8_t>((marker ? 0x80 : 0) | (payloadType & 0x7F));
  putU16(p + 2, sequenceNumber);
  putU32(p + 4, timestamp);
  putU32(p + 8, ssrc);
  std::size_t at = kFixedHeaderSize;
  for (std::size_t i = 0; i < cc; ++i, at += 4) putU32(p + at, csrc[i]);
  if (!extension) return at;

  const std::size_t data = extensionDataSize(*this);
  putU16(p + at, extensionProfile);
  putU16(p + at + 2, static_cast<std::uint16_t>(data / 4));
  at += kExtensionHeaderSize;
  const std::size_t end = at + data;
  std::fill(p + at, p + end, 0);  // padding between and after elements is zero
  ExtForm form = formOf(extensionProfile);
  if (form == ExtForm::Raw) {
    if (!extensions.empty()) {
      const auto& e = extensions.front();
      std::copy_n(e.payload.begin(), elementLen(form, e), p + at);
    }
    return end;
  }
  const std::size_t elementHeader = form == ExtForm::OneByte ? 1 : 2;
  for (const auto& e : extensions) {
    const std::size_t len = elementLen(form, e);
    if (at + elementHeader + len > end) break;  // the block is full (65535 words)
    if (form == ExtForm::OneByte) {
      p[at++] = static_cast<std::uint8_t>((e.id & 0x0F) << 4 | (len - 1));  // ID(4) | L(4)
    } else {
      p[at++] = e.id;
      p[at++] = static_cast<std::uint8_t>(len);
    }
    std::copy_n(e.payload.begin(), std::min(len, e.payload.size()), p + at);
    at += len;
  }
  return end;
}

std::vector<std::uint8_t> Packet::marshal() const {
  std::vector<std::uint8_t> out(marshalSize());
  std::size_t n = marshalHeaderTo(out);
  std::copy_n(payload.data(), payload.size(), out.begin() + static_cast<std::ptrdiff_t>(n));
  return out;
}

}  // namespace rtp
