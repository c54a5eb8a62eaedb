#pragma once
// An H.264 RTP depacketizer written from RFC 6184 alone, independent of the
// packetizer's code: packets in, access units (split at the marker bit) out.
// Any packet that breaks the format fails the calling test.

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "rtp/rtp_packet.h"

namespace h264test {

using Bytes = std::vector<std::uint8_t>;

struct AccessUnit {
  std::uint32_t timestamp = 0;
  std::vector<Bytes> units;
};

// Returns the access units (split at the marker bit); fails the test on any
// packet that breaks RFC 6184.
inline std::vector<AccessUnit> depacketize(const std::vector<rtp::Packet>& packets) {
  std::vector<AccessUnit> out;
  AccessUnit current;
  bool open = false;
  Bytes fragment;
  bool inFragment = false;
  std::uint16_t expectSeq = packets.empty() ? 0 : packets.front().sequenceNumber;
  for (const auto& p : packets) {
    EXPECT_EQ(p.sequenceNumber, expectSeq);
    expectSeq = static_cast<std::uint16_t>(p.sequenceNumber + 1);
    if (!open) {
      current = AccessUnit{p.timestamp, {}};
      open = true;
    }
    EXPECT_EQ(p.timestamp, current.timestamp);
    const Bytes b(p.payload.data(), p.payload.data() + p.payload.size());
    if (b.empty()) {
      current.units.push_back({});
    } else {
      const int type = b[0] & 0x1F;
      if (type == 24) {  // STAP-A: [hdr] ([size16][unit])*
        EXPECT_FALSE(inFragment);
        std::size_t at = 1;
        while (at < b.size()) {
          EXPECT_LE(at + 2, b.size());
          const std::size_t n = std::size_t{b[at]} << 8 | b[at + 1];
          at += 2;
          EXPECT_LE(at + n, b.size());
          current.units.emplace_back(b.begin() + at, b.begin() + at + n);
          at += n;
        }
      } else if (type == 28) {  // FU-A: [indicator][S E R type][piece]
        EXPECT_GE(b.size(), 2u);
        const bool start = b[1] & 0x80, end = b[1] & 0x40;
        if (start) {
          EXPECT_FALSE(inFragment);
          fragment = {static_cast<std::uint8_t>((b[0] & 0xE0) | (b[1] & 0x1F))};
          inFragment = true;
        }
        EXPECT_TRUE(inFragment);
        EXPECT_FALSE(start && end);  // RFC 6184: not both in one fragment
        fragment.insert(fragment.end(), b.begin() + 2, b.end());
        if (end) {
          current.units.push_back(fragment);
          inFragment = false;
        }
      } else {
        EXPECT_FALSE(inFragment);
        current.units.push_back(b);
      }
    }
    if (p.marker) {
      EXPECT_FALSE(inFragment);
      out.push_back(current);
      open = false;
    }
  }
  EXPECT_FALSE(open) << "last access unit without marker";
  return out;
}


}  // namespace h264test
