/*
 * Turns a listen URL into host and port, and judges loopback from the host text alone, without a
 * name lookup.
 */
#include "rtmp/listen_address.h"

#include <arpa/inet.h>

#include "base/url.h"

namespace rtmp {

std::string ListenAddress::text() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  return h + ":" + port;
}

bool ListenAddress::loopbackOnly() const {
  if (host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped address holds its IPv4 octets from byte 12, as in ::ffff:127.0.0.1.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

base::Result<ListenAddress> parseListenAddress(std::string_view listenUrl) {
  auto url = base::Url::parse(listenUrl);
  if (!url) return tl::unexpected(url.error());
  ListenAddress a;
  a.url = std::string(listenUrl);
  a.scheme = url->scheme();
  a.host = url->host();
  // inet_pton rejects brackets and text() adds its own, so "[::1]" is kept as "::1".
  if (a.host.size() >= 2 && a.host.front() == '[' && a.host.back() == ']') a.host = a.host.substr(1, a.host.size() - 2);
  a.port = url->port();
  // Must precede the defaults below, which would make the port look given.
  a.portGiven = !a.port.empty();
  if (a.port.empty()) {
    if (url->scheme() == "rtmp") a.port = "1935";
    else if (url->scheme() == "rtmps") a.port = "443";
  }
  return a;
}

}  // namespace rtmp
