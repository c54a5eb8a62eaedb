// Chunk stream, protocol control and FLV tag parsing over arbitrary bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "rtmp/buffered_reader.h"
#include "rtmp/buffered_writer.h"
#include "rtmp/flv_tag.h"
#include "rtmp/memory_transport.h"
#include "rtmp/message_channel.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rtmp::MemoryTransport t({data, size});
  rtmp::BufferedReader r(t);
  rtmp::BufferedWriter w(t);
  // The input stands for the peer's bytes from the first chunk header on; no handshake is read
  // before it.
  rtmp::MessageChannel ch(r, w);
  std::vector<rtmp::MediaPacket> packets;
  for (;;) {
    auto m = ch.readMessage();
    if (!m) break;
    // A message's payload must span the whole buffer that owns it, so a partial view traps.
    if (m->payload.size() != m->payload.owner()->size()) __builtin_trap();
    packets.clear();
    rtmp::appendMediaPackets(*m, packets);
    for (const auto& p : packets) {
      // Every view stays inside its buffer.
      const auto* begin = p.data.owner() ? p.data.owner()->data() : nullptr;
      // A packet with no owner gives a null begin and is not checked.
      if (begin != nullptr && (p.data.data() < begin || p.data.data() + p.data.size() > begin + p.data.owner()->size()))
        __builtin_trap();
    }
  }
  return 0;
}
