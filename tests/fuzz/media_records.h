#pragma once
// The input of the media fuzz targets (sound and video) and of their seed
// writers: what a publisher session hands over, as a run of records, each an
// 8-byte header and a payload:
//   kind (1 byte), flags (1 byte),
//   time step in ms from the record before (int16, big-endian; the clock
//   starts at 0 and wraps at 2^32 ms as the RTMP clock does),
//   composition offset in ms (int16, big-endian),
//   payload length (uint16, big-endian).
// A payload that runs past the end of the input is cut there, so a mutation
// of a length still feeds something.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace fuzz {

struct MediaRecord {
  std::uint8_t kind = 0;
  std::uint8_t flags = 0;
  std::uint32_t timeMs = 0;
  std::int16_t compositionMs = 0;
  std::span<const std::uint8_t> payload;
};

inline constexpr std::size_t kRecordHeader = 8;

// At most `maxRecords` records; the rest of the input is left unread.
inline std::vector<MediaRecord> readRecords(std::span<const std::uint8_t> in, std::size_t maxRecords) {
  std::vector<MediaRecord> records;
  std::uint32_t clock = 0;
  while (in.size() >= kRecordHeader && records.size() < maxRecords) {
    MediaRecord r;
    r.kind = in[0];
    r.flags = in[1];
    clock += static_cast<std::uint32_t>(static_cast<std::int16_t>(in[2] << 8 | in[3]));
    r.timeMs = clock;
    r.compositionMs = static_cast<std::int16_t>(in[4] << 8 | in[5]);
    const std::size_t length = std::min<std::size_t>(std::size_t{in[6]} << 8 | in[7], in.size() - kRecordHeader);
    r.payload = in.subspan(kRecordHeader, length);
    in = in.subspan(kRecordHeader + length);
    records.push_back(r);
  }
  return records;
}

// For the seed writers: a payload over 65535 bytes does not fit and is cut.
inline void appendRecord(std::vector<std::uint8_t>& out, std::uint8_t kind, std::uint8_t flags, std::int16_t stepMs,
                         std::int16_t compositionMs, std::span<const std::uint8_t> payload) {
  const std::size_t length = std::min<std::size_t>(payload.size(), 0xFFFF);
  const auto step = static_cast<std::uint16_t>(stepMs);
  const auto composition = static_cast<std::uint16_t>(compositionMs);
  out.insert(out.end(), {kind, flags, std::uint8_t(step >> 8), std::uint8_t(step), std::uint8_t(composition >> 8),
                         std::uint8_t(composition), std::uint8_t(length >> 8), std::uint8_t(length)});
  out.insert(out.end(), payload.begin(), payload.begin() + static_cast<std::ptrdiff_t>(length));
}

}  // namespace fuzz
