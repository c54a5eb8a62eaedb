/*
 * Answers a client's opening handshake bytes, in the digest form when C1 carries a matching HMAC
 * and in the plain form otherwise. serverHandshake does the connection I/O and passes the bytes to
 * serverHandshakeReply, which asks findClientDigest where the client's digest sits and builds the
 * whole reply in one buffer. digestOffset and packetDigest serve both to check C1 and to sign S1.
 */
#include "rtmp/handshake.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <cstring>

#include "base/random.h"

namespace rtmp {

namespace {

constexpr std::uint8_t kKeyTail[32] = {0xF0, 0xEE, 0xC2, 0x4A, 0x80, 0x68, 0xBE, 0xE8, 0x2E, 0x00, 0xD0,
                                       0xD1, 0x02, 0x9E, 0x7E, 0x57, 0x6E, 0xEC, 0x5D, 0x2D, 0x29, 0x80,
                                       0x6F, 0xAB, 0x93, 0xB8, 0xE6, 0x36, 0xCF, 0xEB, 0x31, 0xAE};

// N can't be deduced from N + 1, so callers spell out the name's length without its terminating
// NUL; a literal of another length doesn't compile. makeKey<30> yields 62 bytes.
template <std::size_t N>
constexpr std::array<std::uint8_t, N + 32> makeKey(const char (&name)[N + 1]) {
  std::array<std::uint8_t, N + 32> key{};
  for (std::size_t i = 0; i < N; ++i) key[i] = static_cast<std::uint8_t>(name[i]);
  for (std::size_t i = 0; i < 32; ++i) key[N + i] = kKeyTail[i];
  return key;
}

constexpr auto kClientKey = makeKey<30>("Genuine Adobe Flash Player 001");
constexpr auto kServerKey = makeKey<36>("Genuine Adobe Flash Media Server 001");

constexpr std::size_t kClientDigestKeyLen = 30;
constexpr std::size_t kServerDigestKeyLen = 36;
constexpr std::uint8_t kServerVersion[4] = {0x0D, 0x0E, 0x0A, 0x0D};

void cryptoFill(std::span<std::uint8_t> out) { base::cryptoRandomBytes(out); }

}  // namespace

std::span<const std::uint8_t> clientKey() { return kClientKey; }
std::span<const std::uint8_t> serverKey() { return kServerKey; }

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
  Digest out{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

std::size_t digestOffset(std::span<const std::uint8_t> p, std::size_t offsetBase) {
  unsigned sum = p[offsetBase] + p[offsetBase + 1] + p[offsetBase + 2] + p[offsetBase + 3];
  // The remainder is at most 727, so with base 772 the digest starts no later than 1503 and ends
  // by 1535, inside the packet. With base 8 it ends by 771, before the other scheme's offset
  // bytes. Four bytes of 255 sum to 1020, which leaves 292 and gives offset 304 for base 8.
  return offsetBase + 4 + sum % 728;
}

Digest packetDigest(std::span<const std::uint8_t> packet, std::size_t offset, std::span<const std::uint8_t> key) {
  std::array<std::uint8_t, kHandshakeSize - kDigestSize> rest{};
  std::memcpy(rest.data(), packet.data(), offset);
  std::memcpy(rest.data() + offset, packet.data() + offset + kDigestSize, kHandshakeSize - offset - kDigestSize);
  return hmacSha256(key, rest);
}

std::optional<std::size_t> findClientDigest(std::span<const std::uint8_t> c1) {
  // digestOffset and packetDigest index the packet without checking its size, so other lengths
  // must stop here.
  if (c1.size() != kHandshakeSize) return std::nullopt;
  for (std::size_t base : {std::size_t{772}, std::size_t{8}}) {
    std::size_t off = digestOffset(c1, base);
    Digest d = packetDigest(c1, off, clientKey().first(kClientDigestKeyLen));
    if (std::equal(d.begin(), d.end(), c1.begin() + static_cast<std::ptrdiff_t>(off))) return off;
  }
  return std::nullopt;
}

base::Result<std::vector<std::uint8_t>> serverHandshakeReply(std::span<const std::uint8_t> c0c1, RandomFill random) {
  if (c0c1.size() != 1 + kHandshakeSize) return base::fail("handshake: C0C1 must be 1537 bytes");
  if (c0c1[0] != kRtmpVersion) return base::failf("VersionInvalid(%d)", int{c0c1[0]});
  if (random == nullptr) random = cryptoFill;
  auto c1 = c0c1.subspan(1);

  std::vector<std::uint8_t> reply(1 + 2 * kHandshakeSize, 0);
  reply[0] = kRtmpVersion;
  auto s1 = std::span(reply).subspan(1, kHandshakeSize);
  auto s2 = std::span(reply).subspan(1 + kHandshakeSize, kHandshakeSize);

  auto found = findClientDigest(c1);
  if (!found) {
    // Plain handshake: S1 all zero, S2 echoes C1.
    std::copy(c1.begin(), c1.end(), s2.begin());
    return reply;
  }

  std::copy_n(c1.begin(), 4, s1.begin());
  std::copy_n(kServerVersion, 4, s1.begin() + 4);
  // Must run before digestOffset: the four offset bytes at 8 to 11 are part of this random fill,
  // and changing them later would move the digest's place.
  random(s1.subspan(8));
  std::size_t s1Off = digestOffset(s1, 8);
  Digest s1Digest = packetDigest(s1, s1Off, serverKey().first(kServerDigestKeyLen));
  std::copy(s1Digest.begin(), s1Digest.end(), s1.begin() + static_cast<std::ptrdiff_t>(s1Off));

  random(s2);
  // Keying S2 with an HMAC of the client's own digest ties the reply to this C1. The digest then
  // covers S2's first 1504 bytes and fills the last 32, so the random fill has to come first.
  Digest s2Key = hmacSha256(serverKey(), c1.subspan(*found, kDigestSize));
  Digest s2Digest = hmacSha256(s2Key, s2.first(kHandshakeSize - kDigestSize));
  std::copy(s2Digest.begin(), s2Digest.end(), s2.end() - kDigestSize);
  return reply;
}

base::Status serverHandshake(BufferedReader& in, BufferedWriter& out) {
  std::vector<std::uint8_t> buf(1 + kHandshakeSize);
  // C0 first, so a wrong version fails before waiting for C1.
  if (auto st = in.readFull(std::span(buf).first(1)); !st) return st;
  if (buf[0] != kRtmpVersion) return base::failf("VersionInvalid(%d)", int{buf[0]});
  if (auto st = in.readFull(std::span(buf).subspan(1)); !st) return st;
  auto reply = serverHandshakeReply(buf);
  if (!reply) return tl::unexpected(reply.error());
  if (auto st = out.write(*reply); !st) return st;
  // The client may wait for the reply before sending C2, so buffered bytes must go out before the
  // next read.
  if (auto st = out.flush(); !st) return st;
  // C2 echoes our S1; nothing in it is checked.
  return in.readFull(std::span(buf).first(kHandshakeSize));
}

}  // namespace rtmp
