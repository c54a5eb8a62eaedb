#include "sorrel/webrtc/gst_local_track.h"

#include <gst/app/gstappsrc.h>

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
                                         GstElement* appsrc, GstWebRTCRTPTransceiver* transceiver)
    : id_(std::move(id)),
      ssrc_(ssrc),
      payloadType_(payloadType),
      appsrc_(GST_ELEMENT(gst_object_ref(appsrc))),
      transceiver_(GST_WEBRTC_RTP_TRANSCEIVER(gst_object_ref(transceiver))) {}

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

  // Takes the buffer; never blocks (the queue is bounded and leaky).
  const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_.get()), buffer);
  if (flow != GST_FLOW_OK) {
    if (closed_.load()) return base::ok();  // closing: like a track without binding
    return base::failf("failed to send RTP packet: %s", gst_flow_get_name(flow));
  }
  return base::ok();
}

}  // namespace sorrel::webrtc
