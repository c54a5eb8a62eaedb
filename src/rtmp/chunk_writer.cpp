/*
 * Splits each message into chunks no larger than chunkSize_, with a full header on the first and
 * only a basic header on the rest. A 300-byte body at size 128 goes out as 128, 128 and 44 bytes.
 * Nothing is flushed here; callers do that through flush().
 */
#include "rtmp/chunk_writer.h"

#include <algorithm>

#include "rtmp/wire.h"

namespace rtmp {

// Ids 0 and 1 mark the longer forms in the first byte, so they are refused as stream ids. Id 320
// is stored as 256, low byte first: 0x00 0x01.
base::Status ChunkWriter::writeBasicHeader(unsigned format, std::uint32_t csid) {
  std::uint8_t h[3];
  std::size_t n;
  if (csid >= 2 && csid <= 63) {
    h[0] = static_cast<std::uint8_t>(format << 6 | csid);
    n = 1;
  } else if (csid >= 64 && csid <= 319) {
    h[0] = static_cast<std::uint8_t>(format << 6);
    h[1] = static_cast<std::uint8_t>(csid - 64);
    n = 2;
  } else if (csid >= 64 && csid <= 65599) {
    h[0] = static_cast<std::uint8_t>(format << 6 | 1);
    h[1] = static_cast<std::uint8_t>((csid - 64) & 0xFF);
    h[2] = static_cast<std::uint8_t>((csid - 64) >> 8);
    n = 3;
  } else {
    return base::failf("chunk stream id %d out of range", csid);
  }
  return out_.write(std::span<const std::uint8_t>(h, n));
}

base::Status ChunkWriter::writeMessage(std::uint32_t csid, std::uint8_t type, std::uint32_t streamId,
                                       std::uint32_t timestamp, std::span<const std::uint8_t> body) {
  if (body.size() > 0xFFFFFF) return base::fail("message too long for a chunk header");
  const bool extended = timestamp >= 0xFFFFFF;
  // Eleven header bytes plus four for an extended timestamp, which continuation chunks send again
  // from h + 11.
  std::uint8_t h[15];
  wire::putU24be(h, extended ? 0xFFFFFF : timestamp);
  wire::putU24be(h + 3, static_cast<std::uint32_t>(body.size()));
  h[6] = type;
  wire::putU32le(h + 7, streamId);
  if (extended) wire::putU32be(h + 11, timestamp);
  if (auto st = writeBasicHeader(0, csid); !st) return st;
  if (auto st = out_.write(std::span<const std::uint8_t>(h, extended ? 15 : 11)); !st) return st;
  for (;;) {
    std::size_t n = std::min<std::size_t>(body.size(), chunkSize_);
    if (auto st = out_.write(body.first(n)); !st) return st;
    body = body.subspan(n);
    // Tested after the write, so an empty body still sends its header.
    if (body.empty()) return base::ok();
    if (auto st = writeBasicHeader(3, csid); !st) return st;
    if (extended) {
      if (auto st = out_.write(std::span<const std::uint8_t>(h + 11, 4)); !st) return st;
    }
  }
}

}  // namespace rtmp
