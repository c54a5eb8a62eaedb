#include "sorrel/webrtc/gst_remote_track.h"

#include <gst/video/video-event.h>

namespace sorrel::webrtc {

WebrtcbinRemoteTrack::WebrtcbinRemoteTrack(std::string mimeType, std::uint32_t ssrc, GstPad* sinkPad)
    : mimeType_(std::move(mimeType)), ssrc_(ssrc), sinkPad_(GST_PAD(gst_object_ref(sinkPad))) {}

base::Status WebrtcbinRemoteTrack::sendPictureLossIndication() {
  if (closed_.load()) return base::fail("peer connection closed");
  // all-headers FALSE asks for a PLI; TRUE would make the session send a FIR.
  GstEvent* event = gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, FALSE, 0);
  if (!gst_pad_push_event(sinkPad_.get(), event)) return base::fail("failed to send picture loss indication");
  return base::ok();
}

}  // namespace sorrel::webrtc
