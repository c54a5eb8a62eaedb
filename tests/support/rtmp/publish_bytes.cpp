/*
 * Runs the chunk writer over a MemoryTransport with empty input and returns the collected bytes;
 * no server answer is ever read.
 */
#include "rtmp/publish_bytes.h"

#include <string>

#include "rtmp/amf_value.h"
#include "rtmp/buffered_writer.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/command.h"
#include "rtmp/memory_transport.h"

namespace rtmp {

std::vector<std::uint8_t> publishBytes(std::string_view streamName, bool withTcUrl) {
  MemoryTransport t{std::span<const std::uint8_t>()};
  BufferedWriter w(t);
  ChunkWriter c(w);
  // One version byte, then C1 and C2 of 1536 zero bytes each: 3073 in all.
  std::vector<std::uint8_t> hs(1 + 2 * 1536, 0);
  hs[0] = 3;
  (void)w.write(hs);
  auto command = [&](std::uint32_t csid, std::uint32_t sid, const char* name, double tx, std::vector<AmfValue> args) {
    (void)c.writeMessage(csid, 20, sid, 0, encodeCommand(name, tx, args));
  };
  AmfValue obj = AmfValue::object({{"app", AmfValue::str("live")}});
  if (withTcUrl) obj.set("tcUrl", AmfValue::str("rtmp://127.0.0.1/live"));
  command(3, 0, "connect", 1, {obj});
  command(3, 0, "createStream", 2, {AmfValue::null()});
  // Stream id 1 is fixed in advance, as createStream's reply is not awaited.
  command(8, 1, "publish", 3, {AmfValue::null(), AmfValue::str(std::string(streamName))});
  (void)w.flush();
  return t.output();
}

}  // namespace rtmp
