/*
 * Builds and splits integers by shifting single bytes, so results depend neither on the host's
 * byte order nor on pointer alignment. No length is checked: `p` must cover the full width of the
 * field.
 */
#pragma once
// Big- and little-endian field access for RTMP and FLV headers.

#include <cstdint>

namespace rtmp::wire {

inline std::uint32_t u16be(const std::uint8_t* p) { return (std::uint32_t{p[0]} << 8) | p[1]; }
inline std::uint32_t u24be(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 16) | (std::uint32_t{p[1]} << 8) | p[2];
}
inline std::uint32_t u32be(const std::uint8_t* p) {
  // Each byte is widened to unsigned before its shift; left as a promoted int, 0x80 << 24 would
  // not fit the signed range.
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
inline std::uint32_t u32le(const std::uint8_t* p) {
  return (std::uint32_t{p[3]} << 24) | (std::uint32_t{p[2]} << 16) | (std::uint32_t{p[1]} << 8) | p[0];
}
// Signed 24-bit big-endian (FLV composition time).
inline std::int32_t s24be(const std::uint8_t* p) {
  std::uint32_t v = u24be(p);
  // Bit 23 is the sign, copied into the top byte: FF FF FE becomes 0xFFFFFFFE, which is -2, while
  // 00 00 28 stays 40.
  return (v & 0x800000u) ? static_cast<std::int32_t>(v | 0xFF000000u) : static_cast<std::int32_t>(v);
}

inline void putU16be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 8);
  p[1] = static_cast<std::uint8_t>(v);
}
inline void putU24be(std::uint8_t* p, std::uint32_t v) {
  // Bits above 23 are dropped silently: 0x01000005 is written as 00 00 05, so callers must keep
  // `v` below 2^24.
  p[0] = static_cast<std::uint8_t>(v >> 16);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v);
}
inline void putU32be(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}
inline void putU32le(std::uint8_t* p, std::uint32_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
  p[2] = static_cast<std::uint8_t>(v >> 16);
  p[3] = static_cast<std::uint8_t>(v >> 24);
}

}  // namespace rtmp::wire
