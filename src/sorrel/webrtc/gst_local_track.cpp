#include "sorrel/webrtc/gst_local_track.h"

#include <gst/rtp/gstrtpbuffer.h>

#include <algorithm>

#include "base/random.h"

namespace sorrel::webrtc {

namespace {

constexpr std::uint16_t kOneByteExtensions = 0xBEDE;  // RFC 8285

rtp::Extension textExtension(int id, const std::string& text) {
  return rtp::Extension{static_cast<std::uint8_t>(id), std::vector<std::uint8_t>(text.begin(), text.end())};
}

}  // namespace

GstClockTime SendPad::runningTime() {
  // The RTP session maps it to the NTP time of its sender reports. The
  // pipeline has long been playing once the secure transport is up, so its
  // clock and base time are looked up once, by the first packet that gets
  // through.
  if (!clock) {
    clock.reset(gst_element_get_clock(pipeline.get()));
    baseTime = gst_element_get_base_time(pipeline.get());
    if (!clock) return GST_CLOCK_TIME_NONE;
  }
  const GstClockTime now = gst_clock_get_time(clock.get());
  return now >= baseTime ? now - baseTime : GST_CLOCK_TIME_NONE;
}

WebrtcbinLocalTrack::WebrtcbinLocalTrack(std::string id, std::uint32_t ssrc, std::uint8_t payloadType,
                                         GstCaps* caps, GstElement* pipeline, GstWebRTCRTPTransceiver* transceiver,
                                         std::optional<RetransmissionInit> retransmission, std::uint32_t rtxSsrc,
                                         std::string rid)
    : id_(std::move(id)),
      ssrc_(ssrc),
      payloadType_(payloadType),
      caps_(gst_caps_ref(caps)),
      send_(std::make_shared<SendPad>()),
      retransmission_(std::move(retransmission)),
      rtxSsrc_(rtxSsrc),
      rid_(std::move(rid)),
      layer_(false),
      transceiver_(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver))) {
  send_->pipeline.reset(GST_ELEMENT(gst_object_ref(pipeline)));
  send_->pad.reset(GST_PAD(gst_object_ref_sink(gst_pad_new(id_.c_str(), GST_PAD_SRC))));
  if (retransmission_) {
    // RTX sequence numbers start at random, as every stream's do (RFC 3550).
    retransmitter_.emplace(retransmission_->options, static_cast<std::uint16_t>(base::cryptoRandomU32()));
  }
  gst_pad_set_element_private(send_->pad.get(), this);
  gst_pad_set_query_function(send_->pad.get(), onQuery);
  gst_pad_set_event_function(send_->pad.get(), onEvent);
}

WebrtcbinLocalTrack::WebrtcbinLocalTrack(LayerTag, std::string id, std::string rid, std::uint32_t ssrc,
                                         std::uint8_t payloadType, std::shared_ptr<SendPad> send,
                                         std::optional<RetransmissionInit> retransmission)
    : id_(std::move(id)),
      ssrc_(ssrc),
      payloadType_(payloadType),
      send_(std::move(send)),
      retransmission_(std::move(retransmission)),
      rtxSsrc_(0),
      rid_(std::move(rid)),
      layer_(true) {
  if (retransmission_) retransmitter_.emplace(retransmission_->options, 0);  // never RTX: no sequence of its own
}

WebrtcbinLocalTrack::~WebrtcbinLocalTrack() {
  if (layer_) return;
  GstPad* pad = send_->pad.get();
  gst_pad_set_active(pad, FALSE);
  if (GstPad* peer = gst_pad_get_peer(pad)) {
    gst_pad_unlink(pad, peer);
    gst_object_unref(peer);
  }
}

void WebrtcbinLocalTrack::addLayer(std::string rid, std::uint32_t ssrc) {
  std::string id = id_ + "/" + rid;
  layers_.push_back(std::shared_ptr<WebrtcbinLocalTrack>(new WebrtcbinLocalTrack(
      LayerTag{}, std::move(id), std::move(rid), ssrc, payloadType_.load(), send_, retransmission_)));
}

WebrtcbinLocalTrack* WebrtcbinLocalTrack::streamWithSsrc(std::uint32_t ssrc) {
  if (ssrc == ssrc_) return this;
  for (const auto& layer : layers_) {
    if (layer->ssrc_ == ssrc) return layer.get();
  }
  return nullptr;
}

bool WebrtcbinLocalTrack::sending() const {
  if (!sending_.load()) return false;
  // The top layer alone is the plain stream of an answer without simulcast.
  if (layer_ || simulcastOn_.load()) return simulcastOn_.load() && ridAccepted_.load();
  return true;
}

void WebrtcbinLocalTrack::setSending(bool sending) {
  sending_.store(sending);
  for (const auto& layer : layers_) layer->setSending(sending);
}

void WebrtcbinLocalTrack::setTransportReady(bool ready) {
  ready_.store(ready && !closed_.load());
  for (const auto& layer : layers_) layer->setTransportReady(ready);
}

void WebrtcbinLocalTrack::close() {
  closed_.store(true);
  ready_.store(false);
  for (const auto& layer : layers_) layer->close();
}

void WebrtcbinLocalTrack::setSimulcast(const std::optional<SimulcastAnswer>& answer, const std::string& mid) {
  if (rid_.empty()) return;
  // Under the push lock: a batch leaves with one set of tags, and a packet
  // sent again repeats the bytes it was first sent with.
  std::lock_guard lock(send_->mu);
  auto apply = [&](WebrtcbinLocalTrack& stream) {
    const bool accepted =
        answer && std::find(answer->rids.begin(), answer->rids.end(), stream.rid_) != answer->rids.end();
    stream.tags_ = answer ? StreamTags{answer->ridExtensionId, answer->midExtensionId, mid} : StreamTags{};
    stream.ridAccepted_.store(accepted);
    stream.simulcastOn_.store(answer.has_value());
  };
  apply(*this);
  for (const auto& layer : layers_) apply(*layer);
}

bool WebrtcbinLocalTrack::link(GstPad* sink) {
  gst_pad_set_active(send_->pad.get(), TRUE);
  return gst_pad_link(send_->pad.get(), sink) == GST_PAD_LINK_OK;
}

void WebrtcbinLocalTrack::start() {
  // Sticky: kept on the pad and sent again before a buffer if they did not get through now.
  GstPad* pad = send_->pad.get();
  gst_pad_push_event(pad, gst_event_new_stream_start(id_.c_str()));
  CapsPtr caps;
  {
    std::lock_guard lk(capsMu_);
    caps.reset(gst_caps_ref(caps_.get()));
  }
  gst_pad_push_event(pad, gst_event_new_caps(caps.get()));
  GstSegment segment;
  gst_segment_init(&segment, GST_FORMAT_TIME);
  gst_pad_push_event(pad, gst_event_new_segment(&segment));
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

void WebrtcbinLocalTrack::keyFrameRequested() {
  std::lock_guard lock(keyFrameMu_);
  if (keyFrameHandler_) keyFrameHandler_();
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
    // The RTP session names the SSRC asked for: the track's or one of its
    // layers'. webrtcbin's funnel hands an SSRC it does not know to every
    // track, which then is none of ours.
    guint ssrc = 0;
    WebrtcbinLocalTrack* stream = gst_structure_get_uint(s, "ssrc", &ssrc) ? self->streamWithSsrc(ssrc) : self;
    if (stream != nullptr) stream->keyFrameRequested();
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
  for (const auto& layer : layers_) layer->payloadType_.store(payloadType);
  // webrtcbin intersects the caps its sink pad received with the codec
  // preferences when it answers; both must name the new number.
  std::lock_guard lock(send_->mu);
  gst_pad_push_event(send_->pad.get(), gst_event_new_caps(caps));
}

GstBuffer* WebrtcbinLocalTrack::toBuffer(const rtp::Packet& packet, GstClockTime pts, bool ownPayloadType) const {
  // While simulcast is accepted, the stream's own packets say their rid (and
  // the mid); RTX packets of the top layer carry neither, the receiver
  // knows their SSRC from the offer's FID group.
  // A writer's own one-byte extensions stay (ahead of ours); packets in
  // another form go as they are.
  const bool taggable = !packet.extension || packet.extensionProfile == kOneByteExtensions;
  if (tags_.ridId > 0 && packet.ssrc == ssrc_ && taggable) {
    rtp::Packet tagged = packet;
    tagged.extension = true;
    tagged.extensionProfile = kOneByteExtensions;
    if (tags_.midId > 0 && !tags_.mid.empty()) tagged.extensions.push_back(textExtension(tags_.midId, tags_.mid));
    tagged.extensions.push_back(textExtension(tags_.ridId, rid_));
    return bufferOf(tagged, pts, ownPayloadType);
  }
  return bufferOf(packet, pts, ownPayloadType);
}

GstBuffer* WebrtcbinLocalTrack::bufferOf(const rtp::Packet& packet, GstClockTime pts, bool ownPayloadType) const {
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
  if (!ready_.load(std::memory_order_acquire) || !sending()) {
    written = packets.size();
    return base::ok();
  }
  // Through the whole send path on this thread; the ICE sink does not block.
  // Writers on other threads wait their turn, so each batch goes whole. A
  // batch is one buffer list: the RTP session, the SRTP encoder and the ICE
  // sink take it in one call each, with one timestamp for all.
  std::lock_guard lock(send_->mu);
  const GstClockTime pts = send_->runningTime();
  GstFlowReturn flow;
  if (packets.size() == 1) {
    GstBuffer* buffer = toBuffer(packets.front(), pts);
    if (buffer == nullptr) return base::fail("failed to send RTP packet: cannot map buffer");
    flow = gst_pad_push(send_->pad.get(), buffer);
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
    flow = gst_pad_push_list(send_->pad.get(), list);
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
  std::lock_guard lock(send_->mu);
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
    std::lock_guard lock(send_->mu);
    auto answer = retransmitter_->request(sequenceNumber, base::Clock::now());
    outcome = answer.outcome;
    if (outcome == rtp::RetransmitOutcome::Resent && ready_.load() && sending()) {
      // As it was sent (or as RTX): a packet sent again with its sequence
      // number must be the same bytes for SRTP (allow-repeat-tx).
      if (GstBuffer* buffer = toBuffer(answer.packet, send_->runningTime(), true)) {
        GST_BUFFER_FLAG_SET(buffer, GST_RTP_BUFFER_FLAG_RETRANSMISSION);
        (void)gst_pad_push(send_->pad.get(), buffer);  // a failed push is a lost packet, as on the wire
      }
    }
  }
  if (retransmission_->onRequest) retransmission_->onRequest(outcome);
  return true;
}

}  // namespace sorrel::webrtc
