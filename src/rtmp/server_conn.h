#pragma once
// One accepted RTMP connection on the server side: handshake and command
// exchange (prepare), then media packets (readPacket).

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "rtmp/buffered_reader.h"
#include "rtmp/buffered_writer.h"
#include "rtmp/command_exchange.h"
#include "rtmp/message_channel.h"
#include "rtmp/packet_reader.h"
#include "rtmp/transport.h"

namespace rtmp {

// A publisher that sends no complete message for this long is ended: a dead
// network or a stalled encoder must not hold ingest for ever.
inline constexpr std::chrono::milliseconds kMaxSilence{10'000};

class ServerConn final : public PacketReader {
 public:
  explicit ServerConn(std::unique_ptr<Transport> transport,
                      std::chrono::milliseconds silenceLimit = kMaxSilence);
  ~ServerConn() override;
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  // Handshake and command exchange up to publish or play, with every read
  // and write bounded by `deadline`; the deadline is cleared on success. On
  // failure the connection is closed.
  base::Status prepare(base::TimePoint deadline);

  // The next media packet. The first call sends the publish status. A
  // player gets the play status and then the error "players are not
  // served". Each message must be complete within the silence limit, else
  // the read fails with "no complete RTMP message for %d s".
  base::Result<MediaPacket> readPacket() override;

  // After prepare(), instead of reading: tells a publisher its stream name
  // was refused (NetStream.Publish.BadName) and closes the connection.
  void refusePublish();

  void close() override;
  // From another thread: makes a blocked read or write fail.
  void interrupt() { transport_->interrupt(); }

  // What the client asked for; valid after prepare() succeeded.
  const StreamInfo& stream() const { return info_; }

 private:
  std::unique_ptr<Transport> transport_;
  const std::chrono::milliseconds silenceLimit_;
  BufferedReader reader_;
  BufferedWriter writer_;
  std::optional<MessageChannel> channel_;  // made after the handshake, so its byte count starts there
  StreamInfo info_;
  bool prepared_ = false;
  bool statusSent_ = false;
  std::vector<MediaPacket> pending_;  // packets of the last message not yet returned
  std::size_t next_ = 0;
};

}  // namespace rtmp
