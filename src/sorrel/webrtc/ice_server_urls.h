#pragma once
// Translates ICE server entries (RFC 7064/7065 URLs plus credentials) into
// webrtcbin's settings: one "stun://host:port" server and any number of
// "turn(s)://user:password@host:port[?transport=...]" servers.

#include <string>
#include <vector>

#include "base/result.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::webrtc {

struct WebrtcbinIceSettings {
  std::string stunServer;                // empty: none
  std::vector<std::string> turnServers;  // carry credentials: never log them
};

// webrtcbin takes a single STUN server: the first "stun:" URL wins, later
// ones are left out. "stuns:" is skipped (libnice has no STUN over TLS).
// An URL with another scheme or without a host is an error whose text names
// the URL (URLs never hold the credentials).
base::Result<WebrtcbinIceSettings> toWebrtcbinIceSettings(const std::vector<IceServer>& servers);

// Percent-encodes everything but RFC 3986 unreserved characters, so a user
// name or password may hold ':', '@', '/' and the like.
std::string escapeUserInfo(const std::string& text);

}  // namespace sorrel::webrtc
