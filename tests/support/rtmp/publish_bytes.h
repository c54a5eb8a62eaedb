#pragma once
// What a publishing client sends before its media, all at once: the plain
// handshake (C0 C1 C2), connect, createStream and publish of `streamName`.

#include <cstdint>
#include <string_view>
#include <vector>

namespace rtmp {

std::vector<std::uint8_t> publishBytes(std::string_view streamName, bool withTcUrl = true);

}  // namespace rtmp
