#include "sorrel/webrtc/gst_local_track.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>

#include "base/random.h"

namespace sorrel::webrtc {

WebrtcbinLocalTrack::WebrtcbinLocalTrack(std::string id, std::uint32_t ssrc, std::uint8_t payloadType,
                                         GstCaps* caps, GstElement* pipeline, GstWebRTCRTPTransceiver* transceiver,
                                         std::optional<RetransmissionInit> retransmission, std::uint32_t rtxSsrc)
    : id_(std::move(id)),
      ssrc_(ssrc),
      payloadType_(payloadType),
      caps_(gst_caps_ref(caps)),
      pipeline_(GST_ELEMENT(gst_object_ref(pipeline))),
      pad_(GST_PAD(gst_object_ref_sink(gst_pad_new(id_.c_str(), GST_PAD_SRC)))),
      retransmission_(std::move(retransmission)),
      rtxSsrc_(rtxSsrc),
      transceiver_(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver))) {
  if (retransmission_) {
    // RTX sequence numbers start at random, as every stream's do (RFC 3550).
    retransmitter_.emplace(retransmission_->options, static_cast<std::uint16_t>(base::cryptoRandomU32()));
  }
  gst_pad_set_element_private(pad_.get(), this);
  gst_pad_set_query_function(pad_.get(), onQuery);
  gst_pad_set_event_function(pad_.get(), onEvent);
}

WebrtcbinLocalTrack::~WebrtcbinLocalTrack() {
  gst_pad_set_active(pad_.get(), FALSE);
  if (GstPad* peer = gst_pad_get_peer(pad_.get())) {
    gst_pad_unlink(pad_.get(), peer);
    gst_object_unref(peer);
  }
}

bool WebrtcbinLocalTrack::link(GstPad* sink) {
  gst_pad_set_active(pad_.get(), TRUE);
  return gst_pad_link(pad_.get(), sink) == GST_PAD_LINK_OK;
}

void WebrtcbinLocalTrack::start() {
  // Sticky: kept on the pad and sent again before a buffer if they did not get through now.
  gst_pad_push_event(pad_.get(), gst_event_new_stream_start(id_.c_str()));
  CapsPtr caps;
  {
    std::lock_guard lk(capsMu_);
    caps.reset(gst_caps_ref(caps_.get()));
  }
  gst_pad_push_event(pad_.get(), gst_event_new_caps(caps.get()));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(pad_.get(), gst_event_new_segment(&segment));
}

gboolean WebrtcbinLocalTrack::onQuery(GstPad* pad, GstObject* parent, GstQuery* query) {
  auto* self = static_cast<WebrtcbinLocalTrack*>(gst_pad_get_element_private(pad));
  switch (GST_QUERY_TYPE(query)) {
    case GST_QUERY_LATENCY:
      gst_query_set_latency(query, TRUE, 0, GST_CLOCK_TIME_NONE);  // live, no latency of our own
      return TRUE;
    case GST_QUERY_CAPS: {
      GstCaps* filter = nullptr;
      gst_query_parse_caps(query, &filter);
      std::lock_guard lk(self->capsMu_);
      GstCaps* result = filter ? gst_caps_intersect_full(filter, self->caps_.get(), GST_CAPS_INTERSECT_FIRST)
                               : gst_caps_ref(self->caps_.get());
      gst_query_set_caps_result(query, result);
      gst_caps_unref(result);
      return TRUE;
    }
    default:
      return gst_pad_query_default(pad, parent, query);
  }
}

void WebrtcbinLocalTrack::setKeyFrameRequestHandler(std::function<void()> handler) {
  std::lock_guard lock(keyFrameMu_);
  keyFrameHandler_ = std::move(handler);
}

void WebrtcbinLocalTrack::setReceiverFeedbackHandler(std::function<void(const rtp::ReceiverFeedback&)> handler) {
  std::lock_guard lock(feedbackMu_);
  feedbackHandler_ = std::move(handler);
}

void WebrtcbinLocalTrack::receivedFeedback(const rtp::ReceiverFeedback& feedback) {
  // Run under the lock: once a new handler is set, the old one is done.
  std::lock_guard lock(feedbackMu_);
  if (feedbackHandler_) feedbackHandler_(feedback);
}

gboolean WebrtcbinLocalTrack::onEvent(GstPad* pad, GstObject* parent, GstEvent* event) {
  // The force-key-unit event (gst_video_event_new_upstream_force_key_unit),
  // known by its structure's name so that GStreamer's video library is not
  // needed for it.
  const GstStructure* s = gst_event_get_structure(event);
  if (GST_EVENT_TYPE(event) == GST_EVENT_CUSTOM_UPSTREAM && s != nullptr &&
      gst_structure_has_name(s, "GstForceKeyUnit")) {
    auto* self = static_cast<WebrtcbinLocalTrack*>(gst_pad_get_element_private(pad));
    {
      std::lock_guard lock(self->keyFrameMu_);
      if (self->keyFrameHandler_) self->keyFrameHandler_();
    }
    gst_event_unref(event);
    return TRUE;
  }
  return gst_pad_event_default(pad, parent, event);
}

GObjectPtr<GstWebRTCDTLSTransport> WebrtcbinLocalTrack::senderTransport() const {
  GstWebRTCRTPSender* sender = nullptr;
  g_object_get(transceiver_.get(), "sender", &sender, nullptr);
  if (sender == nullptr) return nullptr;
  GstWebRTCDTLSTransport* transport = nullptr;
  g_object_get(sender, "transport", &transport, nullptr);
  gst_object_unref(sender);
  return GObjectPtr<GstWebRTCDTLSTransport>(transport);
}

int WebrtcbinLocalTrack::mlineIndex() const {
  guint mline = G_MAXUINT;
  g_object_get(transceiver_.get(), "mlineindex", &mline, nullptr);
  return mline == G_MAXUINT ? -1 : static_cast<int>(mline);
}

std::string WebrtcbinLocalTrack::mid() const {
  gchar* mid = nullptr;
  g_object_get(transceiver_.get(), "mid", &mid, nullptr);
  GCharPtr owned(mid);
  return mid == nullptr ? std::string() : std::string(mid);
}

void WebrtcbinLocalTrack::setPayloadType(std::uint8_t payloadType, GstCaps* caps) {
  {
    std::lock_guard lk(capsMu_);
    caps_.reset(gst_caps_ref(caps));
  }
  payloadType_.store(payloadType);
  // webrtcbin intersects the caps its sink pad received with the codec
  // preferences when it answers; both must name the new number.
  std::lock_guard lock(pushMu_);
  gst_pad_push_event(pad_.get(), gst_event_new_caps(caps));
}

GstBuffer* WebrtcbinLocalTrack::toBuffer(const rtp::Packet& packet, GstClockTime pts, bool ownPayloadType) const {
  // Header and payload in one block of one allocation: the SRTP encoder maps
  // the whole buffer, which would otherwise merge two blocks into a third.
  const std::size_t headerSize = packet.headerSize();
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, headerSize + packet.payload.size(), nullptr);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return nullptr;
  }
  // As given: the stream writing here carries the track's SSRC and payload
  // type (streamIdentity()).
  packet.marshalHeaderTo({map.data, headerSize});
  // The payload type in force (keeping the marker bit): a re-offer may have
  // renumbered the codec after the stream took the track's identity.
  if (!ownPayloadType) {
    map.data[1] = static_cast<std::uint8_t>((map.data[1] & 0x80) | (payloadType_.load(std::memory_order_relaxed) & 0x7F));
  }
  std::copy_n(packet.payload.data(), packet.payload.size(), map.data + headerSize);
  gst_buffer_unmap(buffer, &map);
  GST_BUFFER_PTS(buffer) = pts;
  return buffer;
}

GstClockTime WebrtcbinLocalTrack::runningTime() {
  // The running time now, as appsrc's do-timestamp gave it: the RTP session
  // maps it to the NTP time of its sender reports. The pipeline has long
  // been playing once the secure transport is up, so its clock and base time
  // are looked up once, by the first packet that gets through.
  if (!clock_) {
    clock_.reset(gst_element_get_clock(pipeline_.get()));
    baseTime_ = gst_element_get_base_time(pipeline_.get());
    if (!clock_) return GST_CLOCK_TIME_NONE;
  }
  const GstClockTime now = gst_clock_get_time(clock_.get());
  return now >= baseTime_ ? now - baseTime_ : GST_CLOCK_TIME_NONE;
}

base::Status WebrtcbinLocalTrack::pushed(GstFlowReturn flow) const {
  if (flow != GST_FLOW_OK) {
    if (closed_.load() || flow == GST_FLOW_FLUSHING) return base::ok();  // closing: like a track without binding
    return base::failf("failed to send RTP packet: %s", gst_flow_get_name(flow));
  }
  return base::ok();
}

base::Status WebrtcbinLocalTrack::writeRTP(const rtp::Packet& packet) {
  std::size_t written = 0;
  return writeRTPBatch({&packet, 1}, written);
}

base::Status WebrtcbinLocalTrack::writeRTPBatch(std::span<const rtp::Packet> packets, std::size_t& written) {
  written = 0;
  // Before the secure transport is up packets are dropped: a queue would
  // otherwise burst everything out once DTLS connects. A track whose section
  // the peer rejected sends nothing at all.
  if (!ready_.load(std::memory_order_acquire) || !sending_.load(std::memory_order_acquire)) {
    written = packets.size();
    return base::ok();
  }
  // Through the whole send path on this thread; the ICE sink does not block.
  // Writers on other threads wait their turn, so each batch goes whole. A
  // batch is one buffer list: the RTP session, the SRTP encoder and the ICE
  // sink take it in one call each, with one timestamp for all.
  std::lock_guard lock(pushMu_);
  const GstClockTime pts = runningTime();
  GstFlowReturn flow;
  if (packets.size() == 1) {
    GstBuffer* buffer = toBuffer(packets.front(), pts);
    if (buffer == nullptr) return base::fail("failed to send RTP packet: cannot map buffer");
    flow = gst_pad_push(pad_.get(), buffer);
  } else {
    GstBufferList* list = gst_buffer_list_new_sized(static_cast<guint>(packets.size()));
    for (const auto& packet : packets) {
      GstBuffer* buffer = toBuffer(packet, pts);
      if (buffer == nullptr) {
        gst_buffer_list_unref(list);
        return base::fail("failed to send RTP packet: cannot map buffer");
      }
      gst_buffer_list_add(list, buffer);
    }
    flow = gst_pad_push_list(pad_.get(), list);
  }
  auto st = pushed(flow);
  // A list that failed downstream may have been partly sent; it counts as unsent.
  if (st) {
    written = packets.size();
    remember(packets);
  }
  return st;
}

void WebrtcbinLocalTrack::remember(std::span<const rtp::Packet> packets) {
  if (!retransmitter_) return;
  const auto now = base::Clock::now();
  const auto payloadType = payloadType_.load(std::memory_order_relaxed);
  for (const auto& packet : packets) {
    if (packet.payloadType == payloadType) {
      retransmitter_->sent(packet, now);
    } else {
      rtp::Packet sent = packet;  // as toBuffer sent it
      sent.payloadType = payloadType;
      retransmitter_->sent(sent, now);
    }
  }
}

std::optional<std::uint8_t> WebrtcbinLocalTrack::offeredRtxPayloadType() const {
  if (!retransmission_) return std::nullopt;
  return retransmission_->rtxPayloadType;
}

void WebrtcbinLocalTrack::setRtxPayloadType(std::optional<std::uint8_t> payloadType) {
  std::lock_guard lock(pushMu_);
  if (!retransmitter_) return;
  retransmitter_->setRtx(payloadType ? std::optional<rtp::RtxStream>(rtp::RtxStream{rtxSsrc_, *payloadType})
                                     : std::nullopt);
  rtxInForce_.store(payloadType ? *payloadType : -1);
}

bool WebrtcbinLocalTrack::answerNack(std::uint16_t sequenceNumber) {
  if (!retransmission_) return false;
  rtp::RetransmitOutcome outcome;
  {
    // With the writer's lock: a retransmission goes between two batches.
    std::lock_guard lock(pushMu_);
    auto answer = retransmitter_->request(sequenceNumber, base::Clock::now());
    outcome = answer.outcome;
    if (outcome == rtp::RetransmitOutcome::Resent && ready_.load() && sending_.load()) {
      // As it was sent (or as RTX): a packet sent again with its sequence
      // number must be the same bytes for SRTP (allow-repeat-tx).
      if (GstBuffer* buffer = toBuffer(answer.packet, runningTime(), true)) {
        GST_BUFFER_FLAG_SET(buffer, GST_RTP_BUFFER_FLAG_RETRANSMISSION);
        (void)gst_pad_push(pad_.get(), buffer);  // a failed push is a lost packet, as on the wire
      }
    }
  }
  if (retransmission_->onRequest) retransmission_->onRequest(outcome);
  return true;
}

}  // namespace sorrel::webrtc
