#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/result.h"
#include "rtp/rtp_packet.h"

namespace rtp {

// The SSRC and payload type that identify a stream on the wire.
struct StreamIdentity {
  std::uint32_t ssrc = 0;
  std::uint8_t payloadType = 0;
};

// What a stream's receivers report of their path in RTCP: a REMB whose
// SSRC list names the stream, or a receiver report block about it.
struct ReceiverFeedback {
  std::optional<std::int64_t> rembBps;  // the receiver's estimate of what it can take
  std::optional<double> fractionLost;   // 0..1, since the receiver's previous report
};

// Takes ready-made RTP packets (the conference client's local tracks).
class RTPWriter {
 public:
  virtual ~RTPWriter() = default;
  virtual base::Status writeRTP(const Packet& packet) = 0;

  // The SSRC and payload type this writer's packets must carry, when the
  // writer fixes them (a negotiated track: the SSRC its offer announced);
  // the stream that feeds it adopts them (rtp::Stream::adopt). Packets are
  // sent with the header they are given.
  virtual std::optional<StreamIdentity> streamIdentity() const { return std::nullopt; }

  // Picture-loss requests from the stream's receivers (RTCP PLI or FIR):
  // `handler` runs once per request, on a thread of the writer's, and must
  // return quickly. An empty handler stops the calls; once this returns, no
  // call of the previous handler is still running. Writers that hear no
  // requests keep this default.
  virtual void setKeyFrameRequestHandler(std::function<void()> handler) { (void)handler; }

  // The receivers' reports of their path (REMB, receiver report blocks),
  // one call per report about this stream, under the same terms as the
  // picture-loss handler. Writers that hear no reports keep this default.
  virtual void setReceiverFeedbackHandler(std::function<void(const ReceiverFeedback&)> handler) {
    (void)handler;
  }

  // Packets that leave together, in order (what one tick of a jitter buffer
  // releases). A writer that can hand them on in one go overrides this; by
  // default they are written one by one. `written` is set to the number
  // written before an error (all of them when it returns ok).
  virtual base::Status writeRTPBatch(std::span<const Packet> packets, std::size_t& written) {
    written = 0;
    for (const auto& packet : packets) {
      if (auto st = writeRTP(packet); !st) return st;
      ++written;
    }
    return {};
  }
};

}  // namespace rtp
