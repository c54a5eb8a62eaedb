/*
 * Judges an endpoint by its scheme and host text alone, without resolving names. The host is tried
 * as localhost, then as IPv4, then as IPv6 with brackets and zone removed; text that fits none of
 * these counts as not loopback.
 */
#include "zelvo/endpoint_safety.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>

namespace zelvo {

namespace {

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

bool isLoopbackHost(std::string host) {
  host = lower(std::move(host));
  if (!host.empty() && host.back() == '.') host.pop_back();  // fully qualified form
  if (host == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto zone = host.find('%'); zone != std::string::npos) host.resize(zone);
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  if (IN6_IS_ADDR_V4MAPPED(&v6)) return v6.s6_addr[12] == 127;
  return false;
}

}  // namespace

bool sendsKeyInClear(const base::Url& endpoint) {
  return lower(endpoint.scheme()) == "http" && !isLoopbackHost(endpoint.host());
}

}  // namespace zelvo
