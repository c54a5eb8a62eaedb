/*
 * Checks which recently sent RTP packets the history still finds, under limits on age, bytes and
 * packet count. Tests drive it through record and then look numbers up with find, each time
 * passing the time by hand, so no test sleeps or reads a clock. The helper packet fills the
 * payload from the sequence number, and found uses that to confirm that a hit holds the right
 * content as well as the right number.
 */
#include "rtp/send_history.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using std::chrono::milliseconds;

const base::TimePoint kStart = base::TimePoint() + std::chrono::hours(1);

// The payload is filled with the low byte of seq, so 0xFFF0 gives bytes of 0xF0. The found helper
// depends on this pattern, and a test that sets another payload cannot use it.
rtp::Packet packet(std::uint16_t seq, std::size_t payloadBytes = 100) {
  rtp::Packet p;
  p.sequenceNumber = seq;
  p.payloadType = 96;
  p.payload = base::SharedBytes(base::Buffer(payloadBytes, static_cast<std::uint8_t>(seq)));
  return p;
}

// Which of `seqs` the history finds at `now`.
std::vector<std::uint16_t> found(const rtp::SendHistory& h, const std::vector<std::uint16_t>& seqs,
                                 base::TimePoint now) {
  // Hits come back in the order of seqs and misses are skipped, so callers can compare whole
  // vectors. EXPECT is used because gtest's ASSERT macros need a function returning void.
  std::vector<std::uint16_t> out;
  for (auto s : seqs) {
    const rtp::Packet* p = h.find(s, now);
    if (p == nullptr) continue;
    EXPECT_EQ(p->sequenceNumber, s);
    EXPECT_EQ(p->payload[0], static_cast<std::uint8_t>(s));
    out.push_back(s);
  }
  return out;
}

TEST(SendHistory, EachBoundEvictsTheOldest) {
  struct Case {
    std::string name;
    rtp::SendHistoryLimits limits;
    milliseconds spacing;  // between two packets
    std::vector<std::uint16_t> held;  // of 0..9, looked up right after the last
  };
  // With 100 payload bytes this is 112, so the byte limit counts the marshalled packet with its
  // header, not the payload alone.
  const std::size_t size = packet(0).marshalSize();  // 112
  // With an age limit of 30 ms and 10 ms spacing, packet 9 goes in at 90 ms. Packet 6, sent at 60
  // ms, is exactly 30 ms old and stays, while packet 5 is 40 ms old and goes. For bytes, 3.5
  // packets is 392 bytes, which holds three packets (336) but not four (448).
  const std::vector<Case> cases = {
      {"none reached", {std::chrono::seconds(1), 100 * size, 100}, milliseconds(10), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"age", {milliseconds(30), 100 * size, 100}, milliseconds(10), {6, 7, 8, 9}},
      {"bytes", {std::chrono::seconds(1), 3 * size, 100}, milliseconds(10), {7, 8, 9}},
      {"bytes, not a whole packet more", {std::chrono::seconds(1), 3 * size + size / 2, 100}, milliseconds(10), {7, 8, 9}},
      {"packets", {std::chrono::seconds(1), 100 * size, 5}, milliseconds(10), {5, 6, 7, 8, 9}},
      {"all at once", {milliseconds(30), 100 * size, 100}, milliseconds(0), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    rtp::SendHistory h(c.limits);
    base::TimePoint t = kStart;
    for (std::uint16_t s = 0; s < 10; ++s, t += c.spacing) h.record(packet(s), t);
    // The loop moves t on once more after the final record, so one spacing is taken off to get the
    // time of packet 9.
    const base::TimePoint last = t - c.spacing;
    EXPECT_EQ(found(h, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}, last), c.held);
    EXPECT_EQ(h.packets(), c.held.size());
    EXPECT_EQ(h.bytes(), c.held.size() * size);
  }
}

// Nothing is recorded between the lookups, so find itself must apply the age limit. Packet 1 is
// still found at exactly 100 ms and is gone at 101 ms, when packet 2 is 51 ms old.
TEST(SendHistory, AgeCountsAtTheLookupToo) {
  rtp::SendHistory h({milliseconds(100), 1 << 20, 100});
  h.record(packet(1), kStart);
  h.record(packet(2), kStart + milliseconds(50));
  EXPECT_EQ(found(h, {1, 2}, kStart + milliseconds(100)), (std::vector<std::uint16_t>{1, 2}));
  EXPECT_EQ(found(h, {1, 2}, kStart + milliseconds(101)), (std::vector<std::uint16_t>{2}));
  EXPECT_TRUE(found(h, {1, 2}, kStart + std::chrono::seconds(5)).empty());
}

TEST(SendHistory, SequenceNumbersWrap) {
  rtp::SendHistory h({std::chrono::seconds(1), 1 << 20, 64});
  std::vector<std::uint16_t> sent;
  // The loop ends on != because s wraps from 0xFFFF to 0; a test with < would be false at once. It
  // records 32 packets, 16 on each side of the wrap.
  for (std::uint16_t s = 0xFFF0; s != 0x0010; ++s) {
    h.record(packet(s), kStart);
    sent.push_back(s);
  }
  EXPECT_EQ(found(h, sent, kStart), sent);
  // Never sent: the next numbers, half the circle away, just before the oldest.
  EXPECT_TRUE(found(h, {0x0010, 0x0011, 0x8000, 0x7FF0, 0xFFEF}, kStart).empty());
  // 80 sent, 64 held: the 16 before the wrap are gone.
  for (std::uint16_t s = 0x0010; s != 0x0040; ++s) h.record(packet(s), kStart);
  EXPECT_EQ(found(h, {0xFFF0, 0xFFFF, 0x0000, 0x003F}, kStart), (std::vector<std::uint16_t>{0x0000, 0x003F}));
}

// After 0 to 9 the run continues only with 10. A jump, a step back or a repeat each empties the
// history and leaves just the new packet.
TEST(SendHistory, ABrokenRunStartsAgain) {
  struct Case {
    std::string name;
    std::uint16_t next;
  };
  for (const auto& c : std::vector<Case>{{"jump ahead", 50}, {"step back", 3}, {"repeat", 9}}) {
    SCOPED_TRACE(c.name);
    rtp::SendHistory h;
    for (std::uint16_t s = 0; s < 10; ++s) h.record(packet(s), kStart);
    h.record(packet(c.next), kStart);
    EXPECT_EQ(h.packets(), 1u);
    EXPECT_EQ(found(h, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 50}, kStart), (std::vector<std::uint16_t>{c.next}));
  }
}

// Recording the oversized packet 2 also drops packet 1, leaving both counts at zero. Packet 3 is
// then kept as usual.
TEST(SendHistory, APacketOverTheByteBoundIsNotKept) {
  rtp::SendHistory h({std::chrono::seconds(1), 1000, 100});
  h.record(packet(1), kStart);
  h.record(packet(2, 2000), kStart);
  EXPECT_EQ(h.packets(), 0u);
  EXPECT_EQ(h.bytes(), 0u);
  h.record(packet(3), kStart);
  EXPECT_EQ(found(h, {1, 2, 3}, kStart), (std::vector<std::uint16_t>{3}));
}

// The payload views 100 bytes of a 1 MiB buffer. A different owner after record shows that the
// history holds its own storage, so a short packet does not keep the whole megabyte alive.
TEST(SendHistory, ASmallViewDoesNotKeepItsLargeBuffer) {
  auto big = std::make_shared<const base::Buffer>(1 << 20, 7);
  rtp::Packet p = packet(1);
  p.payload = base::SharedBytes(big, 0, 100);
  rtp::SendHistory h;
  h.record(p, kStart);
  EXPECT_NE(h.find(1, kStart)->payload.owner(), big);
  EXPECT_EQ(h.find(1, kStart)->payload.size(), 100u);
}

}  // namespace
