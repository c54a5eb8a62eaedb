#pragma once
// One open WebSocket client connection, with blocking operations for the
// link's two tasks. One thread may read while another writes: the
// operations run on the dialer's I/O thread, where the automatic pong and
// close replies of a read interleave with the writer's frames.

#include <string>
#include <string_view>

#include "base/cancel.h"
#include "base/result.h"

namespace tarnlink {

struct WsMessage {
  bool text = true;
  std::string payload;
};

class WsConnection {
 public:
  virtual ~WsConnection() = default;

  // Waits for the next whole message, without a time limit. Pings are
  // answered and pongs ignored on the way; a close frame is answered and
  // the read then fails. A cancelled token closes the connection, which
  // ends the read.
  virtual base::Result<WsMessage> read(const base::CancelToken& token) = 0;

  // One text message, sent as frames of at most 4096 payload bytes. A
  // write that outlasts the dialer's write limit closes the connection
  // (so a read on it fails too) and fails with "write timeout".
  virtual base::Status writeText(std::string_view text) = 0;

  // One ping control frame (payload at most 125 bytes), under the same limit.
  virtual base::Status ping(std::string_view payload) = 0;

  // Closes the network connection at once, without a closing handshake.
  // Pending and later operations fail. Never blocks; idempotent.
  virtual void close() = 0;
};

}  // namespace tarnlink
