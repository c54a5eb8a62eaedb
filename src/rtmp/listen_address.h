#pragma once
// The TCP address a listen URL such as "rtmp://0.0.0.0:1935" stands for,
// parsed once from the command line and handed on as a value.

#include <string>
#include <string_view>

#include "base/result.h"

namespace rtmp {

struct ListenAddress {
  std::string url;     // as given, for the log (shown redacted)
  std::string scheme;
  std::string host;    // without the square brackets of an IPv6 literal
  std::string port;    // empty: any free port
  bool portGiven = false;  // whether the URL names the port
  // "host:port", an IPv6 host in brackets.
  std::string text() const;
  // rtmps: RTMP over TLS.
  bool tls() const { return scheme == "rtmps"; }
  // Whether it can be reached only from this machine; a name other than
  // localhost may resolve to anything, so it is not.
  bool loopbackOnly() const;
};

// The URL's host and port; without a port, 1935 for "rtmp", 443 for
// "rtmps" and none for other schemes. Fails with the
// URL parser's error.
base::Result<ListenAddress> parseListenAddress(std::string_view listenUrl);

}  // namespace rtmp
