#pragma once
// The TCP address a listen URL such as "rtmp://0.0.0.0:1935" stands for.

#include <string>
#include <string_view>

#include "base/result.h"

namespace rtmp {

struct HostPort {
  std::string host;  // without the square brackets of an IPv6 literal
  std::string port;  // empty: any free port
  // "host:port", an IPv6 host in brackets.
  std::string text() const;
};

// The URL's host and port; without a port, 1935 for "rtmp", 443 for
// "rtmps" (plain TCP all the same) and none for other schemes. Fails with the
// URL parser's error.
base::Result<HostPort> listenHostPort(std::string_view listenUrl);

}  // namespace rtmp
