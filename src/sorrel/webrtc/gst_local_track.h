#pragma once
// A local track on webrtcbin: RTP packets are pushed from the writer's own
// thread through a source pad of ours linked to one of webrtcbin's sink
// pads, so they go through the send path (RTP session, SRTP, ICE) at once,
// without a queue and a streaming thread in between. Internal to the webrtc
// folder.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "sorrel/webrtc/gst_ptr.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::webrtc {

class WebrtcbinLocalTrack final : public LocalTrack {
 public:
  // `caps`, `pipeline` (for the running time) and `transceiver` are
  // referenced, not taken. With `retransmission`, `rtxSsrc` is the SSRC
  // offered for its RTX stream.
  WebrtcbinLocalTrack(std::string id, std::uint32_t ssrc, std::uint8_t payloadType, GstCaps* caps,
                      GstElement* pipeline, GstWebRTCRTPTransceiver* transceiver,
                      std::optional<RetransmissionInit> retransmission = std::nullopt, std::uint32_t rtxSsrc = 0);
  ~WebrtcbinLocalTrack() override;
  WebrtcbinLocalTrack(const WebrtcbinLocalTrack&) = delete;
  WebrtcbinLocalTrack& operator=(const WebrtcbinLocalTrack&) = delete;

  const std::string& id() const override { return id_; }
  std::uint32_t ssrc() const override { return ssrc_; }
  std::optional<rtp::StreamIdentity> streamIdentity() const override {
    return rtp::StreamIdentity{ssrc_, payloadType_.load()};
  }
  bool sending() const override { return sending_.load(); }
  std::optional<std::uint32_t> rtxSsrc() const override {
    return retransmission_ ? std::optional<std::uint32_t>(rtxSsrc_) : std::nullopt;
  }
  base::Status writeRTP(const rtp::Packet& packet) override;
  // One push of a buffer list through the send path.
  base::Status writeRTPBatch(std::span<const rtp::Packet> packets, std::size_t& written) override;
  // The RTP session turns a receiver's PLI or FIR for our SSRC into an
  // upstream force-key-unit event on the track's pad.
  void setKeyFrameRequestHandler(std::function<void()> handler) override;
  // Reports the peer connection read from the session's incoming RTCP.
  void setReceiverFeedbackHandler(std::function<void(const rtp::ReceiverFeedback&)> handler) override;
  // A report about the track's SSRC (on a streaming thread).
  void receivedFeedback(const rtp::ReceiverFeedback& feedback);

  // Links the track's pad to a webrtcbin sink pad; false if that fails.
  bool link(GstPad* sink);
  // Sends the stream's start, caps and segment events; called once the
  // pipeline plays (they are sticky, so a buffer would carry them anyway).
  void start();

  // The DTLS transport of the track's sender, or null before negotiation.
  GObjectPtr<GstWebRTCDTLSTransport> senderTransport() const;
  // Packets are passed on only while the secure transport is connected.
  void setTransportReady(bool ready) { ready_.store(ready && !closed_.load()); }
  // Set from each applied remote description.
  void setSending(bool sending) { sending_.store(sending); }
  // The transceiver's media section, or -1 before negotiation.
  int mlineIndex() const;
  GstWebRTCRTPTransceiver* transceiver() const { return transceiver_.get(); }
  // The transceiver's mid, or empty before negotiation.
  std::string mid() const;
  // A re-offer renumbered the codec: `caps` carry the new payload type.
  // Packets leave with it from now on, also those of a stream that adopted
  // the old one.
  void setPayloadType(std::uint8_t payloadType, GstCaps* caps);
  // Retransmission: the RTX payload type offered, and the one the answer in
  // force accepted (none: the packets themselves are sent again).
  std::optional<std::uint8_t> offeredRtxPayloadType() const;
  void setRtxPayloadType(std::optional<std::uint8_t> payloadType);
  std::optional<std::uint8_t> rtxPayloadType() const override {
    const int pt = rtxInForce_.load();
    return pt < 0 ? std::nullopt : std::optional<std::uint8_t>(static_cast<std::uint8_t>(pt));
  }
  // A receiver asked for `sequenceNumber` again (on a streaming thread).
  // False when the track keeps no history, so the request is not its to answer.
  bool answerNack(std::uint16_t sequenceNumber);
  void close() {
    closed_.store(true);
    ready_.store(false);
  }

 private:
  static gboolean onQuery(GstPad* pad, GstObject* parent, GstQuery* query);
  static gboolean onEvent(GstPad* pad, GstObject* parent, GstEvent* event);
  // The packet as one buffer, with the track's payload type unless
  // `ownPayloadType` (an RTX packet); null if it cannot be mapped.
  GstBuffer* toBuffer(const rtp::Packet& packet, GstClockTime pts, bool ownPayloadType = false) const;
  void remember(std::span<const rtp::Packet> packets);  // under pushMu_
  GstClockTime runningTime();  // under pushMu_
  base::Status pushed(GstFlowReturn flow) const;

  const std::string id_;
  const std::uint32_t ssrc_;
  std::atomic<std::uint8_t> payloadType_;
  mutable std::mutex capsMu_;
  CapsPtr caps_;  // under capsMu_
  GstPtr<GstElement> pipeline_;
  GstPtr<GstClock> clock_;  // the pipeline's; under pushMu_
  GstClockTime baseTime_ = 0;
  GstPtr<GstPad> pad_;  // ours, in no element
  std::mutex pushMu_;
  const std::optional<RetransmissionInit> retransmission_;
  const std::uint32_t rtxSsrc_;
  std::optional<rtp::Retransmitter> retransmitter_;  // under pushMu_
  std::atomic<int> rtxInForce_{-1};  // its RTX payload type, -1: none
  GstPtr<GstWebRTCRTPTransceiver> transceiver_;
  std::mutex keyFrameMu_;
  std::function<void()> keyFrameHandler_;  // under keyFrameMu_
  std::mutex feedbackMu_;
  std::function<void(const rtp::ReceiverFeedback&)> feedbackHandler_;  // under feedbackMu_
  std::atomic<bool> ready_{false};
  std::atomic<bool> sending_{false};
  std::atomic<bool> closed_{false};
};

}  // namespace sorrel::webrtc
