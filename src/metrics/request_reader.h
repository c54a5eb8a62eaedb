#pragma once
// One connection's requests to the metrics endpoint, without the socket: the
// bytes a client sent go in, what the server does next comes out (read more,
// send a response, close). The server drives it from its socket; tests and
// the fuzz target drive it from plain bytes. Boost.Beast stays inside.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "metrics/counters.h"

namespace metrics {

// The request line and header fields together (what Beast allows by
// default), and so the most bytes held while more are read.
inline constexpr std::size_t kMaxRequestHeader = 8 * 1024;
// GET and HEAD have no use for a body: one this small is read and dropped
// (some clients send one), a larger one is refused ("413") as soon as its
// Content-Length announces it, before any of it is kept. A chunked body,
// whose length nothing announces, is refused ("411") at the header.
inline constexpr std::size_t kMaxRequestBody = 4 * 1024;

class RequestReader {
 public:
  enum class Next {
    Read,     // more bytes are needed
    Respond,  // send `response`, then go on with the bytes left (or close)
    Close,    // close without an answer (malformed request, header too long)
  };
  struct Step {
    Next next = Next::Read;
    std::size_t used = 0;  // bytes taken from the front of the input
    std::string response;
    bool closeAfter = false;  // Respond: close once the response is sent
  };

  // `counters` outlives the reader.
  explicit RequestReader(const Counters& counters);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // `input` is what the client sent and no earlier step used. Bytes of a
  // header that is not complete yet are not used: offer them again with
  // what follows. A Read step leaves fewer than kMaxRequestHeader unused.
  Step take(std::string_view input);

 private:
  struct Parser;
  const Counters& counters_;
  std::unique_ptr<Parser> parser_;
};

// The server's whole answer to bytes that arrived at once: the responses in
// order, and whether it then closed the connection (else it reads on).
struct Exchange {
  std::vector<std::string> responses;
  bool closed = false;
};
Exchange exchange(std::string_view received, const Counters& counters);

}  // namespace metrics
