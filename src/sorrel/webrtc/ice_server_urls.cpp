/*
 * Turns configured ICE servers into the URL forms webrtcbin takes, moving credentials into the
 * user part of each TURN URL. Each URL is split into scheme and remainder, checked for a host and
 * then sorted by scheme. The first bad URL fails the whole conversion, so no partial settings are
 * returned.
 */
#include "sorrel/webrtc/ice_server_urls.h"

#include <string_view>

namespace sorrel::webrtc {

namespace {

bool isUnreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

// Both views point into the URL given to splitUrl, so that string must outlive them.
struct SplitUrl {
  std::string_view scheme;
  std::string_view rest;  // host[:port][?query], without a leading "//"
};

bool splitUrl(std::string_view url, SplitUrl& out) {
  const auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  out.scheme = url.substr(0, colon);
  out.rest = url.substr(colon + 1);
  if (out.rest.starts_with("//")) out.rest.remove_prefix(2);
  // A ':' or '?' at position 0 means the host is missing, as in "stun::3478". An empty rest yields
  // npos instead, hence the second test.
  const auto hostEnd = out.rest.find_first_of(":?");
  return hostEnd != 0 && !out.rest.empty();
}

}  // namespace

std::string escapeUserInfo(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Bytes are taken as unsigned so that the shift gives a table index from 0 to 15, also for UTF-8
  // text. '@' is 0x40 and becomes "%40".
  for (unsigned char c : text) {
    if (isUnreserved(c)) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

base::Result<WebrtcbinIceSettings> toWebrtcbinIceSettings(const std::vector<IceServer>& servers) {
  WebrtcbinIceSettings settings;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      SplitUrl parts;
      if (!splitUrl(url, parts)) return base::failf("invalid ICE server URL: %s", url);
      if (parts.scheme == "stun") {
        if (settings.stunServer.empty()) settings.stunServer = "stun://" + std::string(parts.rest);
      } else if (parts.scheme == "stuns") {
        continue;
      } else if (parts.scheme == "turn" || parts.scheme == "turns") {
        std::string turn = std::string(parts.scheme) + "://";
        if (!server.username.empty() || !server.credential.empty()) {
          // Escaping keeps the added ':' and '@' the only separators: user "a:b" with password
          // "p@s" gives "a%3Ab:p%40s@".
          turn += escapeUserInfo(server.username) + ":" + escapeUserInfo(server.credential) + "@";
        }
        turn += parts.rest;
        settings.turnServers.push_back(std::move(turn));
      } else {
        return base::failf("invalid ICE server URL: %s", url);
      }
    }
  }
  return settings;
}

}  // namespace sorrel::webrtc
