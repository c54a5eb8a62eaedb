#pragma once
// A local track on webrtcbin: RTP packets are pushed from the writer's own
// thread through a source pad of ours linked to one of webrtcbin's sink
// pads, so they go through the send path (RTP session, SRTP, ICE) at once,
// without a queue and a streaming thread in between. A track's simulcast
// layers push through the same pad, under the same lock: webrtcbin takes one
// pad per transceiver. Internal to the webrtc folder.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "sorrel/webrtc/gst_ptr.h"
#include "sorrel/webrtc/gst_sdp_edits.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::webrtc {

// The pad a track and its simulcast layers push through, one push at a time.
struct SendPad {
  GstPtr<GstPad> pad;  // ours, in no element
  GstPtr<GstElement> pipeline;
  std::mutex mu;  // held for each push
  GstPtr<GstClock> clock;  // the pipeline's; under mu
  GstClockTime baseTime = 0;  // under mu

  // The running time now, as appsrc's do-timestamp gave it; under mu.
  GstClockTime runningTime();
};

class WebrtcbinLocalTrack final : public LocalTrack {
 public:
  // `caps`, `pipeline` (for the running time) and `transceiver` are
  // referenced, not taken. With `retransmission`, `rtxSsrc` is the SSRC
  // offered for its RTX stream. `rid` names the top simulcast layer (empty:
  // no simulcast).
  WebrtcbinLocalTrack(std::string id, std::uint32_t ssrc, std::uint8_t payloadType, GstCaps* caps,
                      GstElement* pipeline, GstWebRTCRTPTransceiver* transceiver,
                      std::optional<RetransmissionInit> retransmission = std::nullopt, std::uint32_t rtxSsrc = 0,
                      std::string rid = {});
  ~WebrtcbinLocalTrack() override;
  WebrtcbinLocalTrack(const WebrtcbinLocalTrack&) = delete;
  WebrtcbinLocalTrack& operator=(const WebrtcbinLocalTrack&) = delete;

  const std::string& id() const override { return id_; }
  std::uint32_t ssrc() const override { return ssrc_; }
  std::optional<rtp::StreamIdentity> streamIdentity() const override {
    return rtp::StreamIdentity{ssrc_, payloadType_.load()};
  }
  bool sending() const override;
  std::optional<std::uint32_t> rtxSsrc() const override {
    return retransmission_ && !layer_ ? std::optional<std::uint32_t>(rtxSsrc_) : std::nullopt;
  }
  std::vector<std::shared_ptr<LocalTrack>> simulcastLayers() const override {
    return {layers_.begin(), layers_.end()};
  }
  bool simulcastAccepted() const override { return simulcastOn_.load(); }
  base::Status writeRTP(const rtp::Packet& packet) override;
  // One push of a buffer list through the send path.
  base::Status writeRTPBatch(std::span<const rtp::Packet> packets, std::size_t& written) override;
  // The RTP session turns a receiver's PLI or FIR for our SSRC into an
  // upstream force-key-unit event on the track's pad; for a layer's SSRC the
  // peer connection takes it before webrtcbin's funnel, which drops events
  // for SSRCs no pad's caps announced.
  void setKeyFrameRequestHandler(std::function<void()> handler) override;
  // A receiver asked for a key frame of this stream (on a streaming thread).
  void keyFrameRequested();
  // Reports the peer connection read from the session's incoming RTCP.
  void setReceiverFeedbackHandler(std::function<void(const rtp::ReceiverFeedback&)> handler) override;
  // A report about the track's SSRC (on a streaming thread).
  void receivedFeedback(const rtp::ReceiverFeedback& feedback);

  // Adds a lower simulcast layer with its own SSRC, pushing through this
  // track's pad; only while the peer connection is being built.
  void addLayer(std::string rid, std::uint32_t ssrc);
  const std::vector<std::shared_ptr<WebrtcbinLocalTrack>>& layers() const { return layers_; }
  // The track itself or the layer that sends `ssrc`, or null.
  WebrtcbinLocalTrack* streamWithSsrc(std::uint32_t ssrc);
  // What the remote description in force says of our simulcast (none: not
  // accepted), for the track and its layers; `mid` is the track's.
  void setSimulcast(const std::optional<SimulcastAnswer>& answer, const std::string& mid);

  // Links the track's pad to a webrtcbin sink pad; false if that fails.
  bool link(GstPad* sink);
  // Sends the stream's start, caps and segment events; called once the
  // pipeline plays (they are sticky, so a buffer would carry them anyway).
  void start();

  // The DTLS transport of the track's sender, or null before negotiation.
  GObjectPtr<GstWebRTCDTLSTransport> senderTransport() const;
  // Packets are passed on only while the secure transport is connected.
  void setTransportReady(bool ready);
  // Set from each applied remote description: whether the track's section
  // lets it send.
  void setSending(bool sending);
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
  void close();

 private:
  struct LayerTag {};
  // A lower layer: no pad of its own, no RTX.
  WebrtcbinLocalTrack(LayerTag, std::string id, std::string rid, std::uint32_t ssrc, std::uint8_t payloadType,
                      std::shared_ptr<SendPad> send, std::optional<RetransmissionInit> retransmission);
  // The header extensions of our packets while simulcast is accepted.
  struct StreamTags {
    int ridId = -1;  // -1: none
    int midId = -1;
    std::string mid;
  };

  static gboolean onQuery(GstPad* pad, GstObject* parent, GstQuery* query);
  static gboolean onEvent(GstPad* pad, GstObject* parent, GstEvent* event);
  // The packet as one buffer, with the track's payload type unless
  // `ownPayloadType` (an RTX packet); null if it cannot be mapped.
  // Under send_->mu (the stream's tags).
  GstBuffer* toBuffer(const rtp::Packet& packet, GstClockTime pts, bool ownPayloadType = false) const;
  GstBuffer* bufferOf(const rtp::Packet& packet, GstClockTime pts, bool ownPayloadType) const;
  void remember(std::span<const rtp::Packet> packets);  // under send_->mu
  base::Status pushed(GstFlowReturn flow) const;

  const std::string id_;
  const std::uint32_t ssrc_;
  std::atomic<std::uint8_t> payloadType_;
  mutable std::mutex capsMu_;
  CapsPtr caps_;  // under capsMu_; null for a layer
  const std::shared_ptr<SendPad> send_;  // shared by the track and its layers
  const std::optional<RetransmissionInit> retransmission_;
  const std::uint32_t rtxSsrc_;
  const std::string rid_;  // empty: no simulcast
  const bool layer_;
  std::vector<std::shared_ptr<WebrtcbinLocalTrack>> layers_;  // fixed once built
  std::optional<rtp::Retransmitter> retransmitter_;  // under send_->mu
  StreamTags tags_;  // under send_->mu
  std::atomic<int> rtxInForce_{-1};  // its RTX payload type, -1: none
  GstPtr<GstWebRTCRTPTransceiver> transceiver_;
  std::mutex keyFrameMu_;
  std::function<void()> keyFrameHandler_;  // under keyFrameMu_
  std::mutex feedbackMu_;
  std::function<void(const rtp::ReceiverFeedback&)> feedbackHandler_;  // under feedbackMu_
  std::atomic<bool> ready_{false};
  std::atomic<bool> sending_{false};  // the section's
  std::atomic<bool> simulcastOn_{false};  // the track's simulcast is accepted
  std::atomic<bool> ridAccepted_{false};  // and with this stream's rid
  std::atomic<bool> closed_{false};
};

}  // namespace sorrel::webrtc
