// A whole connection: handshake, command exchange, then packets.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "rtmp/memory_transport.h"
#include "rtmp/server_conn.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rtmp::ServerConn conn(std::make_unique<rtmp::MemoryTransport>(std::span<const std::uint8_t>(data, size)));
  // A refused handshake or command exchange is a normal outcome for arbitrary bytes.
  if (!conn.prepare(base::kNoDeadline)) return 0;
  // Packets are dropped as they come; the first failed read ends the loop.
  while (conn.readPacket()) {
  }
  return 0;
}
