#pragma once
// A request as newRequest builds it and the answer doRequest hands back.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/url.h"

namespace zelvo {

// No request waits for ever: a server that accepts and never answers would
// otherwise hold the bridge with no output.
inline constexpr std::chrono::milliseconds kConnectTimeout{10'000};
inline constexpr std::chrono::milliseconds kRequestTimeout{30'000};

struct Request {
  std::string method;
  base::Url url;
  // Empty means no body at all.
  std::string body;
  // Name/value pairs in the order they were set; each name at most once.
  std::vector<std::pair<std::string, std::string>> header;
  // Bounds on making the connection and on the whole exchange.
  std::chrono::milliseconds connectTimeout = kConnectTimeout;
  std::chrono::milliseconds timeout = kRequestTimeout;

  // Sets `name` to `value`, replacing an earlier value of the same name.
  void setHeader(const std::string& name, const std::string& value);
  // The value of `name`, or nullptr when the request does not carry it.
  const std::string* headerValue(const std::string& name) const;
};

// What is left of an answer once doRequest has consumed and closed its body.
struct Response {
  long statusCode = 0;
};

}  // namespace zelvo
