#pragma once

#include "base/result.h"
#include "rtp/rtp_packet.h"

namespace rtp {

// Takes ready-made RTP packets (the conference client's local tracks).
class RTPWriter {
 public:
  virtual ~RTPWriter() = default;
  virtual base::Status WriteRTP(const Packet& packet) = 0;
};

}  // namespace rtp
