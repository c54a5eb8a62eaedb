#pragma once
// The peer connection's settings for a client: codecs, ICE servers, tracks,
// data channel.

#include <functional>
#include <string>
#include <vector>

#include "base/call_info.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel {

// The video track answers NACKs (RTX offered, the history and budget of
// rtp::RetransmitOptions); `onRetransmitRequest` hears of each request.
// With `simulcast` the video is offered as the layers kSimulcastRids name.
webrtc::PeerConnectionConfig stackConfig(const base::ClientConfigInterface& config, bool h264,
                                         std::function<void(rtp::RetransmitOutcome)> onRetransmitRequest = {},
                                         bool simulcast = false);

// The simulcast layers offered, top first: full, half and quarter size.
inline const std::vector<std::string> kSimulcastRids = {"f", "h", "q"};

// Whether a remote track's MIME type is a video codec the client asks key frames of.
bool isVideoCodec(std::string mime);

}  // namespace sorrel
