#include "sorrel/webrtc/gst_local_track.h"

#include <algorithm>
#include <memory>

namespace sorrel::webrtc {

namespace {

using Owner = std::shared_ptr<const base::Buffer>;

void releaseOwner(gpointer data) {
  std::unique_ptr<Owner> owned(static_cast<Owner*>(data));
}

// The payload as a GstMemory: a view into the caller's shared buffer when it
// has an owner (kept alive by the memory), else a copy.
GstMemory* payloadMemory(const base::SharedBytes& payload) {
  if (payload.owner()) {
    auto ref = std::make_unique<Owner>(payload.owner());
    // GStreamer never writes to READONLY memory, so dropping const is safe.
    auto* data = const_cast<std::uint8_t*>(payload.data());
    return gst_memory_new_wrapped(GST_MEMORY_FLAG_READONLY, data, payload.size(), 0, payload.size(),
                                  ref.release(), releaseOwner);
  }
  GstMemory* memory = gst_allocator_alloc(nullptr, payload.size(), nullptr);
  GstMapInfo map;
  if (gst_memory_map(memory, &map, GST_MAP_WRITE)) {
    std::copy_n(payload.data(), payload.size(), map.data);
    gst_memory_unmap(memory, &map);
  }
  return memory;
}

}  // namespace

WebrtcbinLocalTrack::WebrtcbinLocalTrack(std::string id, std::uint32_t ssrc, std::uint8_t payloadType,
                                         GstCaps* caps, GstElement* pipeline, GstWebRTCRTPTransceiver* transceiver)
    : id_(std::move(id)),
      ssrc_(ssrc),
      payloadType_(payloadType),
      caps_(gst_caps_ref(caps)),
      pipeline_(GST_ELEMENT(gst_object_ref(pipeline))),
      pad_(GST_PAD(gst_object_ref_sink(gst_pad_new(id_.c_str(), GST_PAD_SRC)))),
      transceiver_(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver))) {
  gst_pad_set_element_private(pad_.get(), this);
  gst_pad_set_query_function(pad_.get(), onQuery);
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
  gst_pad_push_event(pad_.get(), gst_event_new_caps(caps_.get()));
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

GObjectPtr<GstWebRTCDTLSTransport> WebrtcbinLocalTrack::senderTransport() const {
  GstWebRTCRTPSender* sender = nullptr;
  g_object_get(transceiver_.get(), "sender", &sender, nullptr);
  if (sender == nullptr) return nullptr;
  GstWebRTCDTLSTransport* transport = nullptr;
  g_object_get(sender, "transport", &transport, nullptr);
  gst_object_unref(sender);
  return GObjectPtr<GstWebRTCDTLSTransport>(transport);
}

base::Status WebrtcbinLocalTrack::WriteRTP(const rtp::Packet& packet) {
  // Before the secure transport is up the packet is dropped: appsrc would
  // otherwise queue it and burst everything out once DTLS connects.
  if (!ready_.load(std::memory_order_acquire)) return base::ok();

  const std::size_t headerSize = packet.headerSize();
  GstBuffer* buffer = gst_buffer_new_allocate(nullptr, headerSize, nullptr);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_WRITE)) {
    gst_buffer_unref(buffer);
    return base::fail("failed to send RTP packet: cannot map buffer");
  }
  packet.marshalHeaderTo({map.data, map.size});
  // The negotiated payload type (keeping the marker bit) and SSRC.
  map.data[1] = static_cast<std::uint8_t>((map.data[1] & 0x80) | (payloadType_ & 0x7F));
  map.data[8] = static_cast<std::uint8_t>(ssrc_ >> 24);
  map.data[9] = static_cast<std::uint8_t>(ssrc_ >> 16);
  map.data[10] = static_cast<std::uint8_t>(ssrc_ >> 8);
  map.data[11] = static_cast<std::uint8_t>(ssrc_);
  gst_buffer_unmap(buffer, &map);
  if (!packet.payload.empty()) gst_buffer_append_memory(buffer, payloadMemory(packet.payload));

  // The running time now, as appsrc's do-timestamp gave it: the RTP session
  // maps it to the NTP time of its sender reports.
  if (GstClock* clock = gst_element_get_clock(pipeline_.get())) {
    const GstClockTime now = gst_clock_get_time(clock);
    const GstClockTime base = gst_element_get_base_time(pipeline_.get());
    gst_object_unref(clock);
    if (now >= base) GST_BUFFER_PTS(buffer) = now - base;
  }
  // Through the whole send path on this thread; the ICE sink does not block.
  // Writers on other threads wait their turn, so each packet goes whole.
  GstFlowReturn flow;
  {
    std::lock_guard lock(pushMu_);
    flow = gst_pad_push(pad_.get(), buffer);
  }
  if (flow != GST_FLOW_OK) {
    if (closed_.load() || flow == GST_FLOW_FLUSHING) return base::ok();  // closing: like a track without binding
    return base::failf("failed to send RTP packet: %s", gst_flow_get_name(flow));
  }
  return base::ok();
}

}  // namespace sorrel::webrtc
