/*
 * Builds a table of chunk-stream bytes with the messages they hold and the error that the read
 * after the last message must give. Plain rows are literals, while the 200000-byte message and the
 * seventeen chunk streams are assembled in loops at the end. Payloads come from a counting
 * pattern, so a lost, repeated or misplaced chunk shows up as a wrong byte.
 */
#pragma once
// Named chunk-stream byte cases: decode tests, encode tests (canonical ones,
// which ChunkWriter must reproduce) and the chunk reader's fuzz seeds.

#include <algorithm>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "cases/bytes.h"

namespace rtmp::testing {

struct ExpectedMessage {
  std::uint32_t csid;
  std::uint8_t type;
  std::uint32_t timestamp;
  std::uint32_t streamId;
  Bytes payload;
};

struct ChunkCase {
  // Used as the gtest parameter name, so it must be unique and made of letters, digits and
  // underscores.
  std::string name;
  Bytes bytes;
  std::uint32_t chunkSize;
  std::vector<ExpectedMessage> messages;
  // "EOF" is the clean end between messages; "unexpected EOF" means the bytes stopped inside a
  // header or payload.
  std::string error;   // what the read after the messages fails with
  bool canonical;      // ChunkWriter writes exactly `bytes` for `messages`
};

inline void PrintTo(const ChunkCase& c, std::ostream* os) { *os << c.name; }

// Values wrap after 255: seq(3, 254) is fe ff 00.
inline Bytes seq(std::size_t n, std::uint8_t start = 0) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i);
  return b;
}

inline std::vector<ChunkCase> chunkCases() {
  const Bytes p200 = seq(200);
  // Starts at 0x10, so the byte after the first 128 is 0x90, which cannot be taken for the leading
  // 01 of the extended timestamp 01000000.
  const Bytes p140 = seq(140, 0x10);
  // The first byte holds the format in its top two bits and the chunk stream id below: 44 is
  // format 1 on stream 4, c4 format 3 on stream 4. Low bits 0 and 1 select the longer id forms, 64
  // + 0x10 = 80 and 64 + 0x10 + 256 = 336. The message stream id is little-endian, the other
  // fields big-endian. Deltas add to the last timestamp: 100 + 0x14 = 120, and a format 3 message
  // repeats the delta, giving 0, 40, 80. MsgDataLeft(72) is what remains of 200 bytes after one
  // chunk of 128.
  std::vector<ChunkCase> cases = {
      {"fmt0_single_chunk", hex("02 000000 000004 01 00000000 00001000"), 128,
       {{2, 1, 0, 0, hex("00001000")}}, "EOF", true},
      {"fmt0_then_fmt3_continuation", cat({hex("04 0003e8 0000c8 09 01000000"), Bytes(p200.begin(), p200.begin() + 128),
                                           hex("c4"), Bytes(p200.begin() + 128, p200.end())}),
       128, {{4, 9, 1000, 1, p200}}, "EOF", true},
      {"fmt0_chunk_size_4096", cat({hex("04 000000 0000c8 08 01000000"), p200}), 4096,
       {{4, 8, 0, 1, p200}}, "EOF", true},
      {"fmt1_delta_new_length_and_type", hex("04 000064 000002 08 01000000 aaaa | 44 000014 000003 09 bbbbbb"), 128,
       {{4, 8, 100, 1, hex("aaaa")}, {4, 9, 120, 1, hex("bbbbbb")}}, "EOF", false},
      {"fmt2_delta_only", hex("04 000064 000002 08 01000000 aaaa | 84 000021 cccc"), 128,
       {{4, 8, 100, 1, hex("aaaa")}, {4, 8, 133, 1, hex("cccc")}}, "EOF", false},
      {"fmt3_new_message_repeats_delta", hex("04 000000 000001 08 01000000 01 | 44 000028 000001 08 02 | c4 03"), 128,
       {{4, 8, 0, 1, hex("01")}, {4, 8, 40, 1, hex("02")}, {4, 8, 80, 1, hex("03")}}, "EOF", false},
      {"extended_timestamp_fmt0_and_fmt3", cat({hex("04 ffffff 0000c8 09 01000000 01000000"),
                                                Bytes(p200.begin(), p200.begin() + 128), hex("c4 01000000"),
                                                Bytes(p200.begin() + 128, p200.end())}),
       128, {{4, 9, 0x01000000, 1, p200}}, "EOF", true},
      // The continuation leaves the extended field out; its first payload
      // bytes differ from the timestamp, so nothing is skipped.
      {"extended_timestamp_not_repeated", cat({hex("04 ffffff 00008c 09 01000000 01000000"),
                                               Bytes(p140.begin(), p140.begin() + 128), hex("c4"),
                                               Bytes(p140.begin() + 128, p140.end())}),
       128, {{4, 9, 0x01000000, 1, p140}}, "EOF", false},
      {"csid_two_byte_form", hex("00 10 000000 000001 08 01000000 55"), 128, {{80, 8, 0, 1, hex("55")}}, "EOF", true},
      {"csid_three_byte_form", hex("01 10 01 000000 000001 08 01000000 66"), 128, {{336, 8, 0, 1, hex("66")}},
       "EOF", true},
      {"zero_length_message", hex("03 000000 000000 14 00000000"), 128, {{3, 20, 0, 0, {}}}, "EOF", true},
      {"interleaved_chunk_streams", cat({hex("04 000000 0000c8 09 01000000"), Bytes(p200.begin(), p200.begin() + 128),
                                         hex("06 00000a 000002 08 01000000 abcd"), hex("c4"),
                                         Bytes(p200.begin() + 128, p200.end())}),
       128, {{6, 8, 10, 1, hex("abcd")}, {4, 9, 0, 1, p200}}, "EOF", false},
      {"fmt1_without_fmt0", hex("44 000000 000001 08 00"), 128, {}, "Type1NoPrevChunk", false},
      {"fmt2_without_fmt0", hex("84 000000 00"), 128, {}, "Type2NoPrevChunk", false},
      {"fmt3_without_fmt0", hex("c4 00"), 128, {}, "Type3NoPrevChunk", false},
      {"fmt0_while_message_incomplete", cat({hex("04 000000 0000c8 09 01000000"), Bytes(128, 0),
                                             hex("04 000000 000001 09 01000000 00")}),
       128, {}, "MsgDataLeft(72)", false},
      {"message_over_4_mib", hex("04 000000 400001 09 01000000"), 128, {}, "MsgDataTooBig(4194305)", false},
      {"truncated_header", hex("04 0000"), 128, {}, "unexpected EOF", false},
      {"truncated_payload", hex("04 000000 000004 09 01000000 0102"), 128, {}, "unexpected EOF", false},
  };
  // Larger than the assembler's first growth step, in 4096-byte chunks.
  {
    const Bytes big = seq(200000, 3);
    // The length 030d40 is 200000. The header is already in bytes, so the loop adds payload and
    // continuation headers.
    ChunkCase c{"message_of_200000_bytes", hex("06 000010 030d40 09 01000000"), 4096, {{6, 9, 16, 1, big}}, "EOF", true};
    for (std::size_t at = 0; at < big.size(); at += 4096) {
      // Format 3 on chunk stream 6. It goes before each piece but the first: 200000 bytes make 49
      // pieces, so 48 of these bytes, and the last piece is 3392 bytes long.
      if (at > 0) c.bytes.push_back(0xC6);
      c.bytes.insert(c.bytes.end(), big.begin() + at, big.begin() + std::min(big.size(), at + 4096));
    }
    cases.push_back(c);
  }
  // 16 chunk streams are fine, the 17th is refused.
  ChunkCase many{"seventeen_chunk_streams", {}, 128, {}, "TooManyCsid", false};
  // Ids 3 to 18 fit the one-byte form. The messages have length zero, so each completes with its
  // header and leaves nothing pending when the next stream starts.
  for (std::uint8_t csid = 3; csid < 3 + 16; ++csid) {
    many.bytes.push_back(csid);
    auto h = hex("000000 000000 08 01000000");
    many.bytes.insert(many.bytes.end(), h.begin(), h.end());
    many.messages.push_back({csid, 8, 0, 1, {}});
  }
  // 0x13 is id 19, the first one past the sixteen. It gets no expected message, because this read
  // must fail.
  auto last = hex("13 000000 000000 08 01000000");
  many.bytes.insert(many.bytes.end(), last.begin(), last.end());
  cases.push_back(many);
  return cases;
}

}  // namespace rtmp::testing
