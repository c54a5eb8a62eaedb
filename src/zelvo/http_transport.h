#pragma once
// The HTTP client every zelvo Client of the process shares: libcurl with one
// share handle (connections, DNS cache, TLS sessions), so connections are
// reused across clients and requests. TLS is verified against the system
// trust store; redirects are followed (at most kMaxRedirects); proxies come
// from the environment as libcurl takes them.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "zelvo/request.h"

namespace zelvo {

inline constexpr std::size_t kMaxBodyBytes = std::size_t{16} << 20;
inline constexpr long kMaxRedirects = 10;

struct HttpReply {
  long statusCode = 0;
  // Empty unless the body was asked for.
  std::string body;
};

class HttpTransport {
 public:
  // The process's shared client; made on first use and released when the
  // last holder lets go.
  static std::shared_ptr<HttpTransport> shared();

  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Sends `request`. Once the final status is known, `wantBody(status)`
  // decides whether the body is read (up to kMaxBodyBytes) or the transfer
  // is ended without reading it. A failure without an HTTP answer names the
  // method and the URL: Post "https://host/rooms": <what went wrong>.
  // `cancel` firing aborts the transfer at once.
  base::Result<HttpReply> send(const Request& request, const std::function<bool(long)>& wantBody,
                               const base::CancelToken& cancel) const;

 private:
  struct Shared;
  HttpTransport();
  std::unique_ptr<Shared> shared_;
};

// "POST" -> "Post": how a failed request names its method.
std::string methodLabel(const std::string& method);

}  // namespace zelvo
