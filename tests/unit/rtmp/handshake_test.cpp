#include <gtest/gtest.h>

#include <algorithm>

#include "cases/handshake_cases.h"
#include "rtmp/buffered_reader.h"
#include "rtmp/buffered_writer.h"
#include "rtmp/handshake.h"
#include "rtmp/memory_transport.h"

namespace rtmp::testing {
namespace {

const Bytes& ffmpegCapture() {
  static const Bytes b = readFile(FEEDGATE_TESTDATA "/rtmp/ffmpeg.bin");
  return b;
}

TEST(HandshakeKeys, AreTheFixedDigestKeys) {
  const Bytes tail = hex("F0EEC24A8068BEE82E00D0D1029E7E576EEC5D2D29806FAB93B8E636CFEB31AE");
  EXPECT_EQ(Bytes(clientKey().begin(), clientKey().end()), cat({ascii("Genuine Adobe Flash Player 001"), tail}));
  EXPECT_EQ(Bytes(serverKey().begin(), serverKey().end()), cat({ascii("Genuine Adobe Flash Media Server 001"), tail}));
}

TEST(ClientDigest, FfmpegC1MatchesAtTheOffsetFromBytes8To11) {
  ASSERT_GE(ffmpegCapture().size(), 1537u);
  auto c1 = std::span(ffmpegCapture()).subspan(1, kHandshakeSize);
  auto found = findClientDigest(c1);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, digestOffset(c1, 8));
  EXPECT_NE(*found, digestOffset(c1, 772));
}

TEST(ClientDigest, AZeroC1HasNone) {
  Bytes c1(kHandshakeSize, 0);
  EXPECT_FALSE(findClientDigest(c1));
}

void fixedRandom(std::span<std::uint8_t> out) {
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::uint8_t>(i * 31 + 5);
}

class HandshakeCaseTest : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(HandshakeCaseTest, Reply) {
  const auto& c = GetParam();
  auto reply = serverHandshakeReply(c.c0c1, fixedRandom);
  if (!c.error.empty()) {
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error().message(), c.error);
    return;
  }
  ASSERT_TRUE(reply) << reply.error().message();
  ASSERT_EQ(reply->size(), 3073u);
  EXPECT_EQ((*reply)[0], 3);
  auto c1 = std::span(c.c0c1).subspan(1);
  auto s1 = std::span(*reply).subspan(1, kHandshakeSize);
  auto s2 = std::span(*reply).subspan(1 + kHandshakeSize);
  if (!c.digest) {
    EXPECT_TRUE(std::all_of(s1.begin(), s1.end(), [](auto b) { return b == 0; }));
    EXPECT_TRUE(std::equal(s2.begin(), s2.end(), c1.begin()));
    return;
  }
  // What a digest-checking client verifies.
  EXPECT_TRUE(std::equal(s1.begin(), s1.begin() + 4, c1.begin()));
  EXPECT_EQ(Bytes(s1.begin() + 4, s1.begin() + 8), hex("0d0e0a0d"));
  std::size_t s1Off = digestOffset(s1, 8);
  Digest s1Digest = packetDigest(s1, s1Off, serverKey().first(36));
  EXPECT_TRUE(std::equal(s1Digest.begin(), s1Digest.end(), s1.begin() + s1Off));
  std::size_t c1Off = *findClientDigest(c1);
  Digest key = hmacSha256(serverKey(), c1.subspan(c1Off, 32));
  Digest s2Digest = hmacSha256(key, s2.first(kHandshakeSize - 32));
  EXPECT_TRUE(std::equal(s2Digest.begin(), s2Digest.end(), s2.end() - 32));
}

TEST_P(HandshakeCaseTest, OverAConnectionReadsC2AndStops) {
  const auto& c = GetParam();
  Bytes in = cat({c.c0c1, Bytes(kHandshakeSize, 0xEE), hex("aa")});
  MemoryTransport t(in);
  BufferedReader r(t);
  BufferedWriter w(t);
  auto st = serverHandshake(r, w);
  if (!c.error.empty()) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.error);
    EXPECT_TRUE(t.output().empty());  // nothing answered to a wrong version
    return;
  }
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(t.output().size(), 3073u);
  EXPECT_EQ(r.consumed(), 1u + 2 * kHandshakeSize);
}

INSTANTIATE_TEST_SUITE_P(Table, HandshakeCaseTest, ::testing::ValuesIn(handshakeCases(ffmpegCapture())),
                         [](const auto& info) { return info.param.name; });

TEST(Handshake, WrongVersionFailsWithoutWaitingForC1) {
  Bytes in = hex("06");
  MemoryTransport t(in);
  BufferedReader r(t);
  BufferedWriter w(t);
  auto st = serverHandshake(r, w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "VersionInvalid(6)");
}

TEST(Handshake, ClientClosingInC1) {
  Bytes in = cat({hex("03"), Bytes(100, 0)});
  MemoryTransport t(in);
  BufferedReader r(t);
  BufferedWriter w(t);
  auto st = serverHandshake(r, w);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "unexpected EOF");
}

}  // namespace
}  // namespace rtmp::testing
