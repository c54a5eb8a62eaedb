// Reassembles packetizer output with a depacketizer written from RFC 6184
// alone, independent of the packetizer's code, and compares byte for byte.

#include <gtest/gtest.h>

#include <random>

#include "h264/rtp_packetizer.h"
#include "rtp/rtp_stream.h"
#include "rtp_depacketizer.h"
#include "test_bytes.h"

using namespace h264test;

TEST(Depacketizer, ReassemblesTheOriginalAccessUnits) {
  // A fixed seed makes each run draw the same units, so a failure can be repeated.
  std::mt19937 rng(20261220);
  const h264::RtpPacketizer packetizer;
  rtp::Stream stream(h264::kPayloadType, h264::kClockRate);
  stream.initialize();
  std::vector<AccessUnit> sent;
  std::vector<rtp::Packet> packets;
  // Sizes around every threshold, plus a spread of typical ones.
  const std::size_t edges[] = {1, 2, 3, 100, 1195, 1196, 1197, 1198, 1199, 1200, 1201, 2396, 2397, 2398};
  for (int au = 0; au < 300; ++au) {
    AccessUnit a;
    const std::int64_t timeNs = au * 33'366'666LL;
    a.timestamp = rtp::rtpTimestamp(timeNs, h264::kClockRate, stream.initialTimestamp());
    const int count = 1 + static_cast<int>(rng() % 6);
    std::vector<base::SharedBytes> units;
    for (int i = 0; i < count; ++i) {
      std::size_t size = rng() % 3 == 0 ? edges[rng() % std::size(edges)] : 1 + rng() % 20000;
      // Types stop at 23 because depacketize reads 24 as a STAP-A and 28 as an FU-A, so a lone
      // unit of such a type would be misread. The top bit stays 0: NRI 3 with type 5 gives 3 << 5
      // | 5 = 0x65.
      const std::uint8_t header = static_cast<std::uint8_t>((rng() % 4) << 5 | (1 + rng() % 23));
      Bytes unit = nal(header, size);
      for (std::size_t k = 1; k < size; ++k) unit[k] = static_cast<std::uint8_t>(rng());
      a.units.push_back(unit);
      units.emplace_back(std::move(unit));
    }
    sent.push_back(a);
    // The start of the new packets is kept as an index, since an iterator would not survive growth
    // of the vector. Stamping from here on leaves the packets of earlier access units as they are.
    const std::size_t first = packets.size();
    packetizer.packetizeInto(units, packets);
    stream.stamp(std::span(packets).subspan(first), timeNs);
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
