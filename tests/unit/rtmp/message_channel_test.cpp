/*
 * Feeds hand-written RTMP chunks through an in-memory transport into a message channel, then
 * checks what readMessage returns and which bytes the channel wrote back. Control messages are
 * consumed inside readMessage: a call handles them on the way and returns at the next media
 * message, so one read may cover several messages. The chunk size, the acknowledgement window and
 * the count of bytes read live in the channel and carry over from one read to the next.
 */
#include <gtest/gtest.h>

#include "cases/bytes.h"
#include "rtmp/buffered_reader.h"
#include "rtmp/buffered_writer.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/control_message.h"
#include "rtmp/memory_transport.h"
#include "rtmp/message_channel.h"

namespace rtmp::testing {
namespace {

// Members are constructed in declaration order, so t must stay ahead of r and w, which are built
// on it, and ch must stay last.
struct Channel {
  explicit Channel(const Bytes& in) : t(in), r(t), w(t), ch(r, w) {}
  MemoryTransport t;
  BufferedReader r;
  BufferedWriter w;
  MessageChannel ch;
};

TEST(MessageChannel, PingRequestGetsPingResponseWithTheSameTimestamp) {
  // Event 6 is the ping request, and its four data bytes must come back under event 7. The
  // one-byte audio message behind it gives readMessage something to return.
  Bytes in = hex("02 000000 000006 04 00000000 0006 12345678 | 04 000000 000001 08 01000000 af");
  Channel c(in);
  auto m = c.ch.readMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kAudio);
  EXPECT_EQ(c.t.output(), hex("02 000000 000006 04 00000000 0007 12345678"));
}

TEST(MessageChannel, OtherUserControlEventsAndIgnoredControlGetNoAnswer) {
  Bytes in = hex(
      "02 000000 000006 04 00000000 0003 00000001"  // set buffer length (first 6 bytes)
      "02 000000 000004 03 00000000 00001000"       // acknowledgement
      "02 000000 000005 06 00000000 00001000 02"    // set peer bandwidth
      "02 000000 000004 02 00000000 00000004"       // abort
      "04 000000 000001 08 01000000 af");
  Channel c(in);
  auto m = c.ch.readMessage();
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, kAudio);
  EXPECT_TRUE(c.t.output().empty());
}

TEST(MessageChannel, SetChunkSizeMidStreamChangesHowTheNextChunksAreRead) {
  Bytes body(300, 0x42);
  // 0x12c is 300 bytes. At chunk size 512 the body fits in one chunk; at 100 it takes three, with
  // a c4 header (format 3, chunk stream 4) before the second and third. Reading on with the old
  // size would take body bytes for headers.
  Bytes in = cat({hex("04 000000 000002 09 01000000 1700"),       // at 128
                  hex("02 000000 000004 01 00000000 00000200"),   // now 512
                  hex("04 000021 00012c 09 01000000"), body,      // one 300-byte chunk
                  hex("02 000000 000004 01 00000000 00000064"),   // now 100
                  hex("04 000042 00012c 09 01000000"), Bytes(body.begin(), body.begin() + 100), hex("c4"),
                  Bytes(body.begin(), body.begin() + 100), hex("c4"), Bytes(body.begin(), body.begin() + 100)});
  Channel c(in);
  auto first = c.ch.readMessage();
  ASSERT_TRUE(first);
  auto second = c.ch.readMessage();
  ASSERT_TRUE(second) << second.error().message();
  // Still 512 here: the change to 100 lies behind the second message and is consumed by the third
  // read.
  EXPECT_EQ(c.ch.readChunkSize(), 512u);
  EXPECT_EQ(second->payload.size(), 300u);
  EXPECT_EQ(second->timestamp, 33u);
  auto third = c.ch.readMessage();
  ASSERT_TRUE(third) << third.error().message();
  EXPECT_EQ(c.ch.readChunkSize(), 100u);
  EXPECT_EQ(third->timestamp, 66u);
  EXPECT_EQ(third->payload.size(), 300u);
}

// The number is the body offset of the first field that doesn't fit. A ping request with only 1234
// after its event type has a complete field at 0, but the four data bytes needed at offset 2 are
// not there.
TEST(MessageChannel, ShortControlMessagesFailWithTheMissingOffset) {
  struct Case {
    Bytes in;
    const char* error;
  } cases[] = {
      {hex("02 000000 000002 01 00000000 0001"), "PIOFailed(0)"},
      {hex("02 000000 000003 05 00000000 000100"), "PIOFailed(0)"},
      {hex("02 000000 000001 04 00000000 00"), "PIOFailed(0)"},
      {hex("02 000000 000004 04 00000000 0006 1234"), "PIOFailed(2)"},
  };
  for (const auto& cs : cases) {
    Channel c(cs.in);
    auto m = c.ch.readMessage();
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), cs.error);
  }
}

// Media messages of 4000 bytes in single chunks: 12 + 4000 bytes each.
Bytes mediaStream(std::size_t messages) {
  Bytes out = hex("02 000000 000004 01 00000000 00001000");  // chunk size 4096
  // 0x0fa0 is 4000, below the chunk size of 4096, so no continuation headers disturb the byte
  // arithmetic.
  Bytes header = hex("06 000000 000fa0 09 01000000");
  for (std::size_t i = 0; i < messages; ++i) {
    out.insert(out.end(), header.begin(), header.end());
    out.insert(out.end(), 4000, static_cast<std::uint8_t>(i));
  }
  return out;
}

TEST(MessageChannel, FirstAcknowledgementAfterTheWindowCarriesTheCount) {
  // 16 + 700 * 4012 = 2,808,416 bytes, enough to pass the default window once but not twice.
  Bytes in = mediaStream(700);
  Channel c(in);
  // The first chunk whose end passes 2,500,000 bytes read.
  std::uint32_t expected = 16;
  // Ends at 624 messages: 623 give 2,499,492 bytes, still within the window, and 624 give
  // 2,503,504.
  std::size_t messagesBefore = 0;
  while (expected <= 2'500'000) {
    expected += 4012;
    ++messagesBefore;
  }
  for (std::size_t i = 0; i < messagesBefore - 1; ++i) ASSERT_TRUE(c.ch.readMessage());
  EXPECT_TRUE(c.t.output().empty());
  ASSERT_TRUE(c.ch.readMessage());
  Bytes ack = cat({hex("02 000000 000004 03 00000000"), encodeU32Body(expected)});
  EXPECT_EQ(c.t.output(), ack);
  // The next one only after another window.
  for (std::size_t i = messagesBefore; i < 700; ++i) ASSERT_TRUE(c.ch.readMessage());
  EXPECT_EQ(c.t.output(), ack);
}

TEST(MessageChannel, WindowAckSizeFromThePeerChangesTheWindow) {
  Bytes in = cat({hex("02 000000 000004 05 00000000 00002710"), mediaStream(3)});  // window 10000
  Channel c(in);
  // Two media messages bring the total to 8056, so the acknowledgement has to come from the third
  // read.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(c.ch.readMessage());
  EXPECT_EQ(c.ch.ackWindow(), 10000u);
  // 16 + 16 + 3 * 4012 = 12068 > 10000 after the third media chunk.
  EXPECT_EQ(c.t.output(), cat({hex("02 000000 000004 03 00000000"), encodeU32Body(12068)}));
}

TEST(MessageChannel, WindowZeroSendsNoAcknowledgements) {
  // The same 700 messages pass the default window, so silence here comes from the zero.
  Bytes in = cat({hex("02 000000 000004 05 00000000 00000000"), mediaStream(700)});
  Channel c(in);
  for (int i = 0; i < 700; ++i) ASSERT_TRUE(c.ch.readMessage());
  EXPECT_TRUE(c.t.output().empty());
}

}  // namespace
}  // namespace rtmp::testing
