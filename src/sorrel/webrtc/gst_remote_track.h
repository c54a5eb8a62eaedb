#pragma once
// A track received from the remote peer. webrtcbin's src pad is linked to a
// fakesink that reads and discards the packets; a picture loss request
// travels upstream from that sink as a force-key-unit event, which the RTP
// session turns into an RTCP PLI for the track's SSRC. Internal.

#include <atomic>
#include <string>

#include "sorrel/webrtc/gst_ptr.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::webrtc {

class WebrtcbinRemoteTrack final : public RemoteTrack {
 public:
  // `sinkPad` (the fakesink's pad) is referenced, not taken.
  WebrtcbinRemoteTrack(std::string mimeType, std::uint32_t ssrc, GstPad* sinkPad);

  const std::string& mimeType() const override { return mimeType_; }
  std::uint32_t ssrc() const override { return ssrc_; }
  base::Status sendPictureLossIndication() override;

  void close() { closed_.store(true); }

 private:
  const std::string mimeType_;
  const std::uint32_t ssrc_;
  GstPtr<GstPad> sinkPad_;
  std::atomic<bool> closed_{false};
};

}  // namespace sorrel::webrtc
