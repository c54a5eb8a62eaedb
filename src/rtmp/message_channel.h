#pragma once
// Messages over a connection, with the protocol control the peer expects
// handled underneath: Set Chunk Size and Window Acknowledgement Size from the
// peer, Ping Request -> Ping Response, and Acknowledgements once the window
// of bytes has been read.

#include <cstdint>
#include <span>
#include <vector>

#include "base/result.h"
#include "rtmp/amf_value.h"
#include "rtmp/buffered_reader.h"
#include "rtmp/buffered_writer.h"
#include "rtmp/chunk_reader.h"
#include "rtmp/chunk_writer.h"
#include "rtmp/message.h"

namespace rtmp {

inline constexpr std::uint32_t kControlCsid = 2;
inline constexpr std::uint32_t kDefaultAckWindow = 2'500'000;

class MessageChannel {
 public:
  // Starts counting bytes for acknowledgements at the reader's current offset.
  MessageChannel(BufferedReader& in, BufferedWriter& out);
  MessageChannel(const MessageChannel&) = delete;
  MessageChannel& operator=(const MessageChannel&) = delete;

  // The next message that is not protocol control (types 1-6 are handled or
  // skipped here).
  base::Result<Message> readMessage();

  // Writes one message with timestamp 0; nothing is sent before flush().
  base::Status send(std::uint32_t csid, std::uint8_t type, std::uint32_t streamId,
                    std::span<const std::uint8_t> body);
  base::Status sendCommand(std::uint32_t csid, std::uint32_t streamId, const std::string& name,
                           double transactionId, std::span<const AmfValue> args);
  base::Status flush() { return writer_.flush(); }

  void setWriteChunkSize(std::uint32_t size) { writer_.setChunkSize(size); }
  void setMaxMessageSize(std::uint32_t size) { reader_.setMaxMessageSize(size); }
  std::uint32_t readChunkSize() const { return reader_.chunkSize(); }
  std::uint32_t ackWindow() const { return ackWindow_; }
  std::uint64_t bytesRead() const { return reader_.bytesRead(); }

 private:
  base::Status afterChunk(std::uint64_t bytesRead);
  // True when the message was protocol control and has been dealt with.
  base::Result<bool> handleControl(const Message& msg);

  ChunkReader reader_;
  ChunkWriter writer_;
  std::uint32_t ackWindow_ = kDefaultAckWindow;
  std::uint32_t lastAck_ = 0;
};

}  // namespace rtmp
