#pragma once
// The server side of the RTMP handshake, plain and digest (HMAC-SHA256)
// variants. The pure functions take and return bytes; serverHandshake() runs
// them over a connection.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"
#include "rtmp/buffered_reader.h"
#include "rtmp/buffered_writer.h"

namespace rtmp {

inline constexpr std::size_t kHandshakeSize = 1536;
inline constexpr std::size_t kDigestSize = 32;
inline constexpr std::uint8_t kRtmpVersion = 3;

// The fixed keys of the digest handshake: an ASCII name followed by the same
// 32 bytes. Digests of C1 use the first 30 bytes of the client key; S1's uses
// the first 36 of the server key; S2's key derives from the whole server key.
std::span<const std::uint8_t> clientKey();  // 62 bytes
std::span<const std::uint8_t> serverKey();  // 68 bytes

using Digest = std::array<std::uint8_t, kDigestSize>;

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// Where a digest sits for the scheme whose four offset bytes start at
// `offsetBase` (8 or 772): offsetBase + 4 + (sum of the four bytes) % 728.
std::size_t digestOffset(std::span<const std::uint8_t> packet, std::size_t offsetBase);

// HMAC of the 1536-byte packet without the 32 bytes at `offset`.
Digest packetDigest(std::span<const std::uint8_t> packet, std::size_t offset, std::span<const std::uint8_t> key);

// The client's digest in C1, trying the scheme at 772 first, then at 8.
std::optional<std::size_t> findClientDigest(std::span<const std::uint8_t> c1);

// Source of S1/S2 random bytes; tests inject a fixed one.
using RandomFill = void (*)(std::span<std::uint8_t>);

// S0 S1 S2 (3073 bytes) answering C0 C1 (1537 bytes). Fails with
// "VersionInvalid(%d)" when C0 is not 3.
base::Result<std::vector<std::uint8_t>> serverHandshakeReply(std::span<const std::uint8_t> c0c1,
                                                             RandomFill random = nullptr);

// Reads C0 C1, sends S0 S1 S2 and flushes, reads and ignores C2.
base::Status serverHandshake(BufferedReader& in, BufferedWriter& out);

}  // namespace rtmp
