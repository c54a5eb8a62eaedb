#pragma once
// One reassembled RTMP message and the wire's message type ids.

#include <cstdint>

#include "base/bytes.h"

namespace rtmp {

enum MessageType : std::uint8_t {
  kSetChunkSize = 1,
  kAbort = 2,
  kAcknowledgement = 3,
  kUserControl = 4,
  kWindowAckSize = 5,
  kSetPeerBandwidth = 6,
  kAudio = 8,
  kVideo = 9,
  kDataAmf3 = 15,
  kCommandAmf3 = 17,
  kDataAmf0 = 18,
  kCommandAmf0 = 20,
  kAggregate = 22,
};

struct Message {
  std::uint8_t type = 0;
  std::uint32_t timestamp = 0;  // milliseconds
  std::uint32_t streamId = 0;
  base::SharedBytes payload;    // the whole body, assembled once
  std::uint32_t csid = 0;       // chunk stream it arrived on    // the whole body, assembled once
};

// Messages longer than this are refused before anything is allocated.
inline constexpr std::uint32_t kMaxMessageSize = 4 * 1024 * 1024;
// Until the publish (or play) command is through only commands and control
// arrive, which are small; a client that has not published yet cannot make
// the server hold large messages.
inline constexpr std::uint32_t kMaxPreparingMessageSize = 64 * 1024;

}  // namespace rtmp
