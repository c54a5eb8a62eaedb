// Reassembles packetizer output with a depacketizer written from RFC 6184
// alone, independent of the packetizer's code, and compares byte for byte.

#include <gtest/gtest.h>

#include <random>

#include "h264/rtp_packetizer.h"
#include "test_bytes.h"

using namespace h264test;

namespace {

struct AccessUnit {
  std::uint32_t timestamp = 0;
  std::vector<Bytes> units;
};

// Returns the access units (split at the marker bit); fails the test on any
// packet that breaks RFC 6184.
std::vector<AccessUnit> depacketize(const std::vector<rtp::Packet>& packets) {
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
    const Bytes b = bytesOf(p.payload);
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

}  // namespace

TEST(Depacketizer, ReassemblesTheOriginalAccessUnits) {
  std::mt19937 rng(20261220);
  h264::RtpPacketizer packetizer;
  packetizer.initialize();
  std::vector<AccessUnit> sent;
  std::vector<rtp::Packet> packets;
  // Sizes around every threshold, plus a spread of typical ones.
  const std::size_t edges[] = {1, 2, 3, 100, 1195, 1196, 1197, 1198, 1199, 1200, 1201, 2396, 2397, 2398};
  for (int au = 0; au < 300; ++au) {
    AccessUnit a;
    const std::int64_t timeNs = au * 33'366'666LL;
    a.timestamp = h264::rtpTimestamp(timeNs, packetizer.initialTimestamp());
    const int count = 1 + static_cast<int>(rng() % 6);
    std::vector<base::SharedBytes> units;
    for (int i = 0; i < count; ++i) {
      std::size_t size = rng() % 3 == 0 ? edges[rng() % std::size(edges)] : 1 + rng() % 20000;
      const std::uint8_t header = static_cast<std::uint8_t>((rng() % 4) << 5 | (1 + rng() % 23));
      Bytes unit = nal(header, size);
      for (std::size_t k = 1; k < size; ++k) unit[k] = static_cast<std::uint8_t>(rng());
      a.units.push_back(unit);
      units.emplace_back(std::move(unit));
    }
    sent.push_back(a);
    packetizer.packetizeInto(units, timeNs, packets);
  }
  for (const auto& p : packets) EXPECT_LE(p.payload.size(), 1200u);
  const auto received = depacketize(packets);
  ASSERT_EQ(received.size(), sent.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(received[i].timestamp, sent[i].timestamp);
    EXPECT_EQ(received[i].units, sent[i].units);
  }
}
