/*
 * Plays the client side of a session into memory and reads the server's answer back from memory.
 * Calls on the script append handshake and messages through a chunk writer, and bytes() yields the
 * finished input. The server's output then goes through serverMessages, and amf0Of unpacks the
 * body of a single message.
 */
#pragma once
// Builds what an RTMP client sends (plain handshake, then messages) and
// parses what the server sent back, without a socket.

#include <string>
#include <vector>

#include "cases/bytes.h"
#include "rtmp/amf0.h"
#include "rtmp/buffered_reader.h"
#include "rtmp/buffered_writer.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/command.h"
#include "rtmp/control_message.h"
#include "rtmp/handshake.h"
#include "rtmp/memory_transport.h"

namespace rtmp::testing {

class ClientScript {
 public:
  ClientScript() : out_(Bytes{}), buffered_(out_), chunks_(buffered_) {
    // C0, C1 and C2 go out together, since the script never sees S1 and cannot echo it; C1 and C2
    // are zeros.
    Bytes c0c1c2 = cat({hex("03"), Bytes(2 * kHandshakeSize, 0)});
    (void)buffered_.write(c0c1c2);
  }

  ClientScript& message(std::uint32_t csid, std::uint8_t type, std::uint32_t streamId, std::uint32_t ts,
                        const Bytes& body) {
    (void)chunks_.writeMessage(csid, type, streamId, ts, body);
    return *this;
  }
  ClientScript& command(std::uint32_t csid, std::uint32_t streamId, const std::string& name, double txid,
                        std::vector<AmfValue> args) {
    return message(csid, kCommandAmf0, streamId, 0, encodeCommand(name, txid, args));
  }
  ClientScript& setChunkSize(std::uint32_t size) {
    message(2, kSetChunkSize, 0, 0, encodeU32Body(size));
    // Must follow the message, which still travels at the old size; later messages are cut at the
    // new one.
    chunks_.setChunkSize(size);
    return *this;
  }
  ClientScript& raw(const Bytes& b) {
    (void)buffered_.write(b);
    return *this;
  }
  // connect (with tcUrl unless empty), createStream, publish "key".
  ClientScript& publishSequence(const std::string& tcUrl = "rtmp://127.0.0.1:1935/live") {
    AmfValue obj = AmfValue::object({{"app", AmfValue::str("live")}});
    if (!tcUrl.empty()) obj.set("tcUrl", AmfValue::str(tcUrl));
    command(3, 0, "connect", 1, {obj});
    command(3, 0, "createStream", 2, {AmfValue::null()});
    // The reply to createStream cannot be read here, so stream id 1 is assumed.
    return command(8, 1, "publish", 3, {AmfValue::null(), AmfValue::str("key"), AmfValue::str("live")});
  }
  Bytes bytes() {
    (void)buffered_.flush();
    return out_.output();
  }

 private:
  // Declaration order matters: each of these members is built on the one before it.
  MemoryTransport out_;
  BufferedWriter buffered_;
  ChunkWriter chunks_;
};

// The server's messages after S0 S1 S2, following its Set Chunk Size.
inline std::vector<Message> serverMessages(const Bytes& output) {
  std::vector<Message> out;
  // Output too short for the whole handshake gives no messages.
  if (output.size() < 1 + 2 * kHandshakeSize) return out;
  MemoryTransport t{std::span(output).subspan(1 + 2 * kHandshakeSize)};
  BufferedReader r(t);
  ChunkReader chunks(r);
  for (;;) {
    auto m = chunks.readMessage();
    // End of output and a broken chunk both end the loop, and the messages read so far are kept.
    if (!m) break;
    if (m->type == kSetChunkSize) chunks.setChunkSize(*decodeU32Body(m->payload.span()));
    out.push_back(*m);
  }
  return out;
}

inline std::vector<AmfValue> amf0Of(const Message& m) {
  // A body that fails to decode gives an empty vector, the same as an empty body.
  auto v = decodeAmf0(m.payload.span());
  return v ? *v : std::vector<AmfValue>{};
}

}  // namespace rtmp::testing
