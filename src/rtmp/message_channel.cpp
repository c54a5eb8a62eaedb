/*
 * Sits between chunk reading and writing and the code that wants whole messages, answering
 * protocol control so that callers of readMessage don't see it. Acknowledgements are driven by the
 * reader's hook, which calls back with the running byte count, so they go out while a long message
 * is still arriving. Replies share the writer with the caller's own messages and are flushed at
 * once.
 */
#include "rtmp/message_channel.h"

#include "rtmp/command.h"
#include "rtmp/control_message.h"

namespace rtmp {

MessageChannel::MessageChannel(BufferedReader& in, BufferedWriter& out) : reader_(in), writer_(out) {
  reader_.setChunkHook([this](std::uint64_t n) { return afterChunk(n); });
}

// The count is cut to 32 bits and the unsigned subtraction survives the wrap: with lastAck_
// 4294967000 and total 704 the difference is 1000. A window of 0 turns acknowledgements off, and a
// difference equal to the window sends nothing yet.
base::Status MessageChannel::afterChunk(std::uint64_t bytesRead) {
  auto total = static_cast<std::uint32_t>(bytesRead);
  if (ackWindow_ == 0 || total - lastAck_ <= ackWindow_) return base::ok();
  auto body = encodeU32Body(total);
  if (auto st = send(kControlCsid, kAcknowledgement, 0, body); !st) return st;
  if (auto st = flush(); !st) return st;
  // Moves only after the flush succeeded, so a failed write is not counted as acknowledged.
  lastAck_ = total;
  return base::ok();
}

base::Result<bool> MessageChannel::handleControl(const Message& msg) {
  switch (msg.type) {
    case kSetChunkSize: {
      auto v = decodeU32Body(msg.payload.span());
      if (!v) return tl::unexpected(v.error());
      reader_.setChunkSize(*v);
      return true;
    }
    case kWindowAckSize: {
      auto v = decodeU32Body(msg.payload.span());
      if (!v) return tl::unexpected(v.error());
      ackWindow_ = *v;
      return true;
    }
    case kUserControl: {
      auto uc = decodeUserControl(msg.payload.span());
      if (!uc) return tl::unexpected(uc.error());
      // Other user control events are decoded, then dropped without a reply.
      if (uc->event == kPingRequest) {
        auto body = encodeUserControl(kPingResponse, uc->value);
        if (auto st = send(kControlCsid, kUserControl, 0, body); !st) return tl::unexpected(st.error());
        if (auto st = flush(); !st) return tl::unexpected(st.error());
      }
      return true;
    }
    case kAbort:
    case kAcknowledgement:
    case kSetPeerBandwidth:
      return true;
    default:
      return false;
  }
}

base::Result<Message> MessageChannel::readMessage() {
  for (;;) {
    auto msg = reader_.readMessage();
    if (!msg) return msg;
    auto handled = handleControl(*msg);
    if (!handled) return tl::unexpected(handled.error());
    if (!*handled) return msg;
  }
}

base::Status MessageChannel::send(std::uint32_t csid, std::uint8_t type, std::uint32_t streamId,
                                  std::span<const std::uint8_t> body) {
  return writer_.writeMessage(csid, type, streamId, 0, body);
}

base::Status MessageChannel::sendCommand(std::uint32_t csid, std::uint32_t streamId, const std::string& name,
                                         double transactionId, std::span<const AmfValue> args) {
  auto body = encodeCommand(name, transactionId, args);
  return send(csid, kCommandAmf0, streamId, body);
}

}  // namespace rtmp
