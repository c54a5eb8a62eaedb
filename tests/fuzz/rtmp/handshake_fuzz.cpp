// The server handshake over arbitrary C0 C1 C2 bytes.
#include <cstddef>
#include <cstdint>

#include "rtmp/buffered_reader.h"
#include "rtmp/buffered_writer.h"
#include "rtmp/handshake.h"
#include "rtmp/memory_transport.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rtmp::MemoryTransport t({data, size});
  rtmp::BufferedReader r(t);
  rtmp::BufferedWriter w(t);
  auto st = rtmp::serverHandshake(r, w);
  // A completed handshake has written exactly S0, S1 and S2: 1 + 1536 + 1536 = 3073 bytes.
  if (st && t.output().size() != 3073) __builtin_trap();
  if (size >= 1537) {
    // 1537 bytes are C0 and C1 alone; a reply may exist only for version byte 3.
    auto reply = rtmp::serverHandshakeReply({data, 1537});
    if (reply && data[0] != 3) __builtin_trap();
  }
  return 0;
}
