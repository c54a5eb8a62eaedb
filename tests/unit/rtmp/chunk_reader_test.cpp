/*
 * Runs the chunk case table through ChunkReader, once with unlimited reads and once byte by byte,
 * and runs the canonical rows through ChunkWriter in the other direction. Two further tests check
 * what the table cannot show: the byte count given to the chunk hook and the ownership of the
 * payload buffer.
 */
#include <gtest/gtest.h>

#include "cases/chunk_cases.h"
#include "rtmp/buffered_reader.h"
#include "rtmp/buffered_writer.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/memory_transport.h"

namespace rtmp::testing {
namespace {

class ChunkCaseTest : public ::testing::TestWithParam<ChunkCase> {};

// maxRead limits what the transport hands over per read, so 1 splits every header and payload
// field. The function returns void because the ASSERT macros need that.
void expectDecodes(const ChunkCase& c, std::size_t maxRead) {
  MemoryTransport t(c.bytes, maxRead);
  BufferedReader r(t);
  ChunkReader reader(r);
  reader.setChunkSize(c.chunkSize);
  for (const auto& want : c.messages) {
    auto m = reader.readMessage();
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->csid, want.csid);
    EXPECT_EQ(m->type, want.type);
    EXPECT_EQ(m->timestamp, want.timestamp);
    EXPECT_EQ(m->streamId, want.streamId);
    EXPECT_EQ(Bytes(m->payload.data(), m->payload.data() + m->payload.size()), want.payload);
  }
  // One more read than there are messages, so rows without messages are checked here as well.
  auto end = reader.readMessage();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), c.error);
}

TEST_P(ChunkCaseTest, Decodes) { expectDecodes(GetParam(), SIZE_MAX); }

// The same bytes arriving one at a time from the socket.
TEST_P(ChunkCaseTest, DecodesByteByByte) { expectDecodes(GetParam(), 1); }

class CanonicalChunkCaseTest : public ::testing::TestWithParam<ChunkCase> {};

TEST_P(CanonicalChunkCaseTest, EncodesToTheSameBytes) {
  const auto& c = GetParam();
  MemoryTransport t(Bytes{});
  BufferedWriter w(t);
  ChunkWriter writer(w);
  writer.setChunkSize(c.chunkSize);
  for (const auto& m : c.messages) ASSERT_TRUE(writer.writeMessage(m.csid, m.type, m.streamId, m.timestamp, m.payload));
  // The output is compared after the flush, because the writer sits on a buffer.
  ASSERT_TRUE(writer.flush());
  EXPECT_EQ(t.output(), c.bytes);
}

INSTANTIATE_TEST_SUITE_P(Table, ChunkCaseTest, ::testing::ValuesIn(chunkCases()),
                         [](const auto& info) { return info.param.name; });

// A filtered copy gives the encode suite its own parameters, so rows that cannot match do not show
// up as skipped tests.
std::vector<ChunkCase> canonicalChunkCases() {
  std::vector<ChunkCase> out;
  for (auto& c : chunkCases())
    if (c.canonical) out.push_back(c);
  return out;
}
INSTANTIATE_TEST_SUITE_P(Table, CanonicalChunkCaseTest, ::testing::ValuesIn(canonicalChunkCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ChunkReader, CountsBytesFromWhereItStarted) {
  Bytes in = cat({hex("aabb"), hex("02 000000 000004 01 00000000 00001000")});
  MemoryTransport t(in);
  BufferedReader r(t);
  // Two bytes are consumed before the ChunkReader exists and must not be counted by it.
  ASSERT_TRUE(r.readByte());
  ASSERT_TRUE(r.readByte());
  ChunkReader reader(r);
  std::vector<std::uint64_t> seen;
  reader.setChunkHook([&](std::uint64_t n) {
    seen.push_back(n);
    return base::ok();
  });
  ASSERT_TRUE(reader.readMessage());
  // 1 byte of basic header, 11 of message header and 4 of payload make 16; counting the earlier
  // two would give 18.
  EXPECT_EQ(seen, std::vector<std::uint64_t>{16});
}

TEST(ChunkReader, PayloadIsOneBufferSharedByTheMessage) {
  // Chosen by position, so a row inserted before it in the table changes this test. The chunk size
  // is not set, as the row is cut at the protocol's default of 128.
  auto c = chunkCases()[1];  // 200 bytes over two chunks
  MemoryTransport t(c.bytes);
  BufferedReader r(t);
  ChunkReader reader(r);
  auto m = reader.readMessage();
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->payload.owner());
  // Exactly the payload length: the c4 header between the two chunks is gone and no spare room is
  // left in the size.
  EXPECT_EQ(m->payload.owner()->size(), 200u);
  EXPECT_EQ(m->payload.data(), m->payload.owner()->data());
}

}  // namespace
}  // namespace rtmp::testing
