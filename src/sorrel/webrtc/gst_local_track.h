#pragma once
// A local track on webrtcbin: RTP packets go into an appsrc linked to one of
// webrtcbin's sink pads. Internal to the webrtc folder.

#include <atomic>
#include <cstdint>
#include <string>

#include "sorrel/webrtc/gst_ptr.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::webrtc {

class WebrtcbinLocalTrack final : public LocalTrack {
 public:
  // `appsrc` and `transceiver` are referenced, not taken.
  WebrtcbinLocalTrack(std::string id, std::uint32_t ssrc, std::uint8_t payloadType, GstElement* appsrc,
                      GstWebRTCRTPTransceiver* transceiver);

  const std::string& id() const override { return id_; }
  std::uint32_t ssrc() const override { return ssrc_; }
  base::Status WriteRTP(const rtp::Packet& packet) override;

  // The DTLS transport of the track's sender, or null before negotiation.
  GObjectPtr<GstWebRTCDTLSTransport> senderTransport() const;
  // Packets are passed on only while the secure transport is connected.
  void setTransportReady(bool ready) { ready_.store(ready && !closed_.load()); }
  void close() {
    closed_.store(true);
    ready_.store(false);
  }

 private:
  const std::string id_;
  const std::uint32_t ssrc_;
  const std::uint8_t payloadType_;
  GstPtr<GstElement> appsrc_;
  GstPtr<GstWebRTCRTPTransceiver> transceiver_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> closed_{false};
};

// appsrc holds at most this many bytes; beyond it the oldest are dropped.
// Writes are gated on the transport, so this is only a safety net.
inline constexpr std::uint64_t kAppsrcMaxBytes = 512 * 1024;

}  // namespace sorrel::webrtc
