#pragma once
// Random numbers from the system's cryptographic source.

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// Fills `out` from the kernel's CSPRNG (getrandom); ends the process if the
// kernel refuses, which only happens on a broken system.
void cryptoRandomBytes(std::span<std::uint8_t> out);

// Four random bytes read as a big-endian 32-bit number.
std::uint32_t cryptoRandomU32();

}  // namespace base
