/*
 * Checks how NAL units are split over RTP payloads and what the stream adds to them. The
 * packetizer turns one access unit into payloads with markers, then Stream::stamp fills in SSRC,
 * payload type, sequence number and timestamp, so packetize calls them in that order. newStream
 * replaces the random start values with fixed ones, which lets the tests compare header fields
 * exactly. Some tests call the packetizer without a stream to look at its payloads and their
 * ownership alone.
 */
#include "h264/rtp_packetizer.h"

#include <gtest/gtest.h>

#include <string>

#include "rtp/rtp_stream.h"
#include "test_bytes.h"

using namespace h264test;

namespace {

constexpr std::uint32_t kSsrc = 0x11223344;
constexpr std::uint16_t kInitialSeq = 0xFFFE;  // wraps within the first access unit
constexpr std::uint32_t kInitialTs = 1000;

rtp::Stream newStream() {
  rtp::Stream s(h264::kPayloadType, h264::kClockRate);
  // initialize draws SSRC, sequence number and timestamp in this order and may draw no more than
  // these three. The high half of the second value is there to be cut off: the tests expect
  // 0xABCDFFFE to start the sequence at 0xFFFE.
  std::uint32_t draws[] = {kSsrc, 0xABCD0000u | kInitialSeq, kInitialTs};
  int i = 0;
  s.initialize([&] { return draws[i++]; });
  return s;
}

// One access unit through the payloader and then the stream, as the
// publisher session does it.
std::vector<rtp::Packet> packetize(rtp::Stream& stream, std::span<const base::SharedBytes> units,
                                   std::int64_t timeNs) {
  auto packets = h264::RtpPacketizer().packetize(units);
  stream.stamp(packets, timeNs);
  return packets;
}

std::vector<base::SharedBytes> shared(const std::vector<Bytes>& units) {
  std::vector<base::SharedBytes> out;
  for (const auto& u : units) out.emplace_back(u);
  return out;
}

struct Expected {
  std::size_t payloadSize;
  Bytes head;  // the payload's first bytes, exactly
};

struct PacketizeCase {
  std::string name;
  std::vector<Bytes> units;
  std::vector<Expected> packets;  // the marker is expected on the last one only
};

std::vector<PacketizeCase> packetizeCases() {
  // An FU-A payload spends 2 of its 1200 bytes on headers, so it carries 1198, and the unit's own
  // header byte is not among them: 5000 bytes leave 4999 = 4 x 1198 + 207, and 207 + 2 = 209. A
  // STAP-A costs 1 byte plus 2 per unit: 1 + 22 + 6 = 29. A unit of 1200 bytes is split though it
  // equals the limit, so 1199 is the largest that travels whole.
  return {
      {"key frame: SPS+PPS in a STAP-A, then the IDR in five FU-A",
       {nal(0x67, 20), nal(0x68, 4), nal(0x65, 5000)},
       {{29, {0x18,        // STAP-A: F=0 NRI=0 type=24
              0x00, 0x14,  // first unit: 20 bytes
              0x67}},      // SPS header
        {1200, {0x7C,      // FU indicator: F=0 NRI=3 type=28
                0x85}},    // FU header: S=1 E=0 type=5
        {1200, {0x7C, 0x05}},  // S=0 E=0 type=5
        {1200, {0x7C, 0x05}},
        {1200, {0x7C, 0x05}},
        {209, {0x7C, 0x45}}}},  // S=0 E=1 type=5; 207 bytes of the IDR
      {"1199 bytes: one single NAL unit packet",
       {nal(0x41, 1199)},
       {{1199, {0x41}}}},  // the unit itself: F=0 NRI=2 type=1
      {"1200 bytes: two FU-A",
       {nal(0x41, 1200)},
       {{1200, {0x5C,     // FU indicator: F=0 NRI=2 type=28
                0x81}},   // S=1 E=0 type=1
        {3, {0x5C, 0x41}}}},  // S=0 E=1 type=1, one byte left
      {"1 + 2 x 1198 bytes: exactly two fragments",
       {nal(0x65, 1 + 2 * 1198)},
       {{1200, {0x7C, 0x85}}, {1200, {0x7C, 0x45}}}},
      {"three 100-byte units: one STAP-A of 307",
       {nal(0x41, 100), nal(0x41, 100), nal(0x41, 100)},
       {{307, {0x18, 0x00, 0x64, 0x41}}}},
      {"a unit that would overflow the batch starts a new one",
       {nal(0x06, 600), nal(0x06, 600), nal(0x41, 10)},
       {{600, {0x06}},                        // alone in its batch: single NAL
        {1 + 602 + 12, {0x18, 0x02, 0x58}}}},  // STAP-A of 600 + 10
      {"batch filled to exactly 1200",
       {nal(0x06, 500), nal(0x06, 695)},
       {{1200, {0x18, 0x01, 0xF4, 0x06}}}},  // 1 + 502 + 697
      {"one byte more does not fit",
       {nal(0x06, 500), nal(0x06, 696), nal(0x01, 1)},
       {{500, {0x06}}, {1 + 698 + 3, {0x18, 0x02, 0xB8}}}},
      {"small unit after a fragmented one",
       {nal(0x65, 1300), nal(0x0C, 5)},
       {{1200, {0x7C, 0x85}}, {103, {0x7C, 0x45}}, {5, {0x0C}}}},
      {"empty unit",
       {Bytes{}},
       {{0, {}}}},
  };
}

}  // namespace

TEST(RtpPacketizer, PacketizationCases) {
  for (const auto& c : packetizeCases()) {
    SCOPED_TRACE(c.name);
    // A new stream for each case, so the sequence starts at kInitialSeq every time.
    auto stream = newStream();
    const auto units = shared(c.units);
    const auto packets = packetize(stream, units, 0);
    ASSERT_EQ(packets.size(), c.packets.size());
    for (std::size_t i = 0; i < packets.size(); ++i) {
      SCOPED_TRACE(i);
      const auto& p = packets[i];
      EXPECT_EQ(p.version, 2);
      EXPECT_FALSE(p.padding);
      EXPECT_FALSE(p.extension);
      EXPECT_TRUE(p.csrc.empty());
      EXPECT_EQ(p.payloadType, 96);
      EXPECT_EQ(p.ssrc, kSsrc);
      EXPECT_EQ(p.timestamp, kInitialTs);
      // The cast wraps as the stream must: the third packet expects 0xFFFE + 2 = 0x10000, cut to
      // 0.
      EXPECT_EQ(p.sequenceNumber, static_cast<std::uint16_t>(kInitialSeq + i));
      EXPECT_EQ(p.marker, i + 1 == packets.size());
      EXPECT_EQ(p.payload.size(), c.packets[i].payloadSize);
      EXPECT_LE(p.payload.size(), h264::kMaxPayloadSize);
      const Bytes payload = bytesOf(p.payload);
      const Bytes& head = c.packets[i].head;
      // Must stop here on a short payload, or the range below would run past its end.
      ASSERT_GE(payload.size(), head.size());
      EXPECT_EQ(Bytes(payload.begin(), payload.begin() + head.size()), head);
    }
    EXPECT_EQ(stream.nextSequenceNumber(), static_cast<std::uint16_t>(kInitialSeq + packets.size()));
  }
}

TEST(RtpPacketizer, PayloadsAndMarkersOnlyTheStreamStampsTheRest) {
  const auto packets = h264::RtpPacketizer().packetize(shared({nal(0x67, 20), nal(0x65, 3000)}));
  // The 2999 bytes after the IDR header make 1198 + 1198 + 603, hence three fragments.
  ASSERT_EQ(packets.size(), 4u);  // STAP-A would overflow: SPS alone, then three FU-A
  for (std::size_t i = 0; i < packets.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(packets[i].marker, i + 1 == packets.size());
    EXPECT_EQ(packets[i].payloadType, 0);
    EXPECT_EQ(packets[i].ssrc, 0u);
    EXPECT_EQ(packets[i].sequenceNumber, 0);
    EXPECT_EQ(packets[i].timestamp, 0u);
  }
}

TEST(RtpPacketizer, SingleNalPayloadIsAViewAndOnlyAggregatesAllocate) {
  const auto units = shared({nal(0x41, 1199), nal(0x67, 20), nal(0x68, 4)});
  // 1199 alone; SPS + PPS aggregated.
  const auto packets = h264::RtpPacketizer().packetize(units);
  ASSERT_EQ(packets.size(), 2u);
  // The same address and owner show that no copy was made. A STAP-A has to join units from
  // separate buffers, so its payload has an owner of its own.
  EXPECT_EQ(packets[0].payload.data(), units[0].data());
  EXPECT_EQ(packets[0].payload.owner(), units[0].owner());
  EXPECT_NE(packets[1].payload.owner(), units[1].owner());
  EXPECT_NE(packets[1].payload.owner(), units[2].owner());
}

TEST(RtpPacketizer, FragmentsCarryTheUnitInOrder) {
  const Bytes idr = nal(0x65, 5000);
  const auto packets = h264::RtpPacketizer().packetize(shared({idr}));
  // FU-A pieces leave out the unit's header byte, so the rebuilt unit starts with it, and the two
  // header bytes of each payload are skipped. That works only because a 5000-byte unit goes out as
  // nothing but FU-A packets.
  Bytes rebuilt = {idr[0]};
  for (const auto& p : packets) rebuilt.insert(rebuilt.end(), p.payload.data() + 2, p.payload.data() + p.payload.size());
  EXPECT_EQ(rebuilt, idr);
}

TEST(RtpPacketizer, SequenceNumbersCarryOnAcrossAccessUnits) {
  auto stream = newStream();
  std::uint16_t expected = kInitialSeq;
  for (int au = 0; au < 4; ++au) {
    for (const auto& p : packetize(stream, shared({nal(0x41, 3000)}), au * 33'000'000LL)) {
      EXPECT_EQ(p.sequenceNumber, expected);
      ++expected;
    }
  }
  // Each 3000-byte unit gives three packets, twelve in all, and 0xFFFE + 12 wraps to 10.
  EXPECT_EQ(expected, static_cast<std::uint16_t>(kInitialSeq + 4 * 3));
}

TEST(RtpPacketizer, EveryPacketOfAnAccessUnitHasItsTimestamp) {
  auto stream = newStream();
  const auto packets = packetize(stream, shared({nal(0x67, 20), nal(0x65, 3000)}), 1'001'000'000);
  for (const auto& p : packets) EXPECT_EQ(p.timestamp, kInitialTs + 90089);
}

TEST(RtpPacketizer, MaxPayloadSize) {
  EXPECT_EQ(h264::RtpPacketizer().maxPayloadSize(), 1200u);
  EXPECT_EQ(h264::RtpPacketizer(1).maxPayloadSize(), 3u);  // room for one FU-A byte
}
