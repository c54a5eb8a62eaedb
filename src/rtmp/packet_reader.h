#pragma once
// The publisher session's view of a prepared RTMP connection.

#include "base/result.h"
#include "rtmp/media_packet.h"

namespace rtmp {

class PacketReader {
 public:
  virtual ~PacketReader() = default;
  // The next media packet, or the error that ended the stream (end of file,
  // a protocol error, a failed write of the publish status). The first call
  // sends the publish status to the publisher.
  virtual base::Result<MediaPacket> readPacket() = 0;
  // Closes the underlying TCP connection; safe to call more than once.
  virtual void close() = 0;
};

}  // namespace rtmp
