#pragma once
// The peer connection's settings for a client: codecs, ICE servers, tracks,
// data channel.

#include <string>

#include "base/call_info.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel {

webrtc::PeerConnectionConfig stackConfig(const base::ClientConfigInterface& config, bool h264);

// Whether a remote track's MIME type is a video codec the client asks key frames of.
bool isVideoCodec(std::string mime);

}  // namespace sorrel
