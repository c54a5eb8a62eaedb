/*
 * Turns a listen URL into a host and port, and back into text.
 */
#include "rtmp/listen_address.h"

#include "base/url.h"

namespace rtmp {

std::string HostPort::text() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + port;
}

base::Result<HostPort> listenHostPort(std::string_view listenUrl) {
  auto url = base::Url::parse(listenUrl);
  if (!url) return tl::unexpected(url.error());
  HostPort hp;
  hp.host = url->host();
  // Brackets come off here and text() restores them for a host containing a colon: "::1" with port
  // 1935 prints as "[::1]:1935".
  if (hp.host.size() >= 2 && hp.host.front() == '[' && hp.host.back() == ']') hp.host = hp.host.substr(1, hp.host.size() - 2);
  hp.port = url->port();
  if (hp.port.empty()) {
    if (url->scheme() == "rtmp") hp.port = "1935";
    else if (url->scheme() == "rtmps") hp.port = "443";
  }
  return hp;
}

}  // namespace rtmp
