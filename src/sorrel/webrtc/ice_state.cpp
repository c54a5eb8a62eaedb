/*
 * Maps ICE connection states to fixed lower-case names held in string literals, so the returned
 * views stay valid for the whole run.
 */
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::webrtc {

std::string_view iceConnectionStateName(IceConnectionState state) {
  switch (state) {
    case IceConnectionState::New: return "new";
    case IceConnectionState::Checking: return "checking";
    case IceConnectionState::Connected: return "connected";
    case IceConnectionState::Completed: return "completed";
    case IceConnectionState::Disconnected: return "disconnected";
    case IceConnectionState::Failed: return "failed";
    case IceConnectionState::Closed: return "closed";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "unknown";
}

}  // namespace sorrel::webrtc
