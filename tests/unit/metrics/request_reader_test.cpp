/*
 * Feeds raw request bytes to the metrics endpoint's HTTP reader and compares the answers and
 * whether the connection ends. Two tests pass a whole input to exchange() at once, one over a
 * table of edge cases and one over the answers' contents. The last drives RequestReader by hand in
 * small pieces and takes exchange() on the same bytes as its reference, so both paths must agree.
 */
#include "metrics/request_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "metrics/prometheus_text.h"

namespace {

// The status line without its CRLF; a response with no CRLF comes back whole.
std::string status(const std::string& response) { return response.substr(0, response.find("\r\n")); }

std::vector<std::string> statuses(const metrics::Exchange& e) {
  std::vector<std::string> out;
  for (const auto& r : e.responses) out.push_back(status(r));
  return out;
}

// For chunked(1, 10) this gives "a", CRLF, ten c's, CRLF, then the zero-size chunk that ends the
// body. Sizes are in hex, as chunked coding requires.
std::string chunked(std::size_t chunks, std::size_t size) {
  std::string body;
  for (std::size_t i = 0; i < chunks; ++i) body += fmt::format("{:x}\r\n{}\r\n", size, std::string(size, 'c'));
  return body + "0\r\n\r\n";
}

// The header block is left open on purpose: a case can append further headers, and must add the
// blank line itself to complete the request.
const std::string kGet = "GET /healthz HTTP/1.1\r\nHost: x\r\n";

TEST(RequestReader, WhatIsAnsweredAndWhenTheConnectionCloses) {
  const std::string big(metrics::kMaxRequestBody + 1, 'b');
  struct Case {
    const char* what;
    std::string bytes;
    std::vector<std::string> statuses;
    // Read together with statuses: no status and true means the connection is dropped without an
    // answer, while no status and false means the reader is still waiting for bytes.
    bool closed;
  } cases[] = {
      {"two pipelined", kGet + "\r\n" + kGet + "\r\n", {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}, false},
      {"Connection: close", kGet + "Connection: close\r\n\r\n" + kGet + "\r\n", {"HTTP/1.1 200 OK"}, true},
      {"HTTP/1.0", "GET /healthz HTTP/1.0\r\n\r\n", {"HTTP/1.0 200 OK"}, true},
      {"a small body is dropped", kGet + "Content-Length: 5\r\n\r\nhello" + kGet + "\r\n",
       {"HTTP/1.1 200 OK", "HTTP/1.1 200 OK"}, false},
      {"a body at the limit", kGet + fmt::format("Content-Length: {}\r\n\r\n", metrics::kMaxRequestBody) +
                                  std::string(metrics::kMaxRequestBody, 'b'),
       {"HTTP/1.1 200 OK"}, false},
      {"announced over the limit, none sent",
       kGet + fmt::format("Content-Length: {}\r\n\r\n", metrics::kMaxRequestBody + 1),
       {"HTTP/1.1 413 Payload Too Large"}, true},
      {"1 MiB announced", kGet + "Content-Length: 1048576\r\n\r\n" + big, {"HTTP/1.1 413 Payload Too Large"}, true},
      {"a chunked body, however small", kGet + "Transfer-Encoding: chunked\r\n\r\n" + chunked(1, 10) + kGet + "\r\n",
       {"HTTP/1.1 411 Length Required"}, true},
      {"a chunk size line without end", kGet + "Transfer-Encoding: chunked\r\n\r\n1;" + std::string(1 << 20, 'e'),
       {"HTTP/1.1 411 Length Required"}, true},
      {"a 1 MB request line", "GET /" + std::string(1 << 20, 'a') + " HTTP/1.1\r\n\r\n", {}, true},
      {"a header over the limit", kGet + "X: " + std::string(metrics::kMaxRequestHeader, 'x') + "\r\n\r\n", {},
       true},
      {"not HTTP", "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", {}, true},
      {"an unfinished request", kGet + "Accept: */*\r\n", {}, false},
      {"nothing", "", {}, false},
  };
  // Shared by all the cases, which is harmless because bodies and counts aren't compared here.
  metrics::Counters counters;
  for (const auto& c : cases) {
    auto e = metrics::exchange(c.bytes, counters);
    EXPECT_EQ(statuses(e), c.statuses) << c.what;
    EXPECT_EQ(e.closed, c.closed) << c.what;
  }
}

TEST(RequestReader, TheAnswersAreTheEndpointsOwn) {
  metrics::Counters counters;
  auto e = metrics::exchange(
      "GET /metrics?x HTTP/1.1\r\n\r\nHEAD /metrics HTTP/1.1\r\n\r\nPOST /metrics HTTP/1.1\r\nContent-Length: 2\r\n\r\nab"
      "GET /nope HTTP/1.1\r\n\r\nGET /x HTTP/1.1\r\nContent-Length: 99999\r\n\r\n",
      counters);
  // Must stop the test on a mismatch, since the lines below index up to responses[4].
  ASSERT_EQ(e.responses.size(), 5u);
  // Taken after all five requests were answered, so equality with the first body also requires
  // that answering them changes no rendered figure.
  const std::string text = metrics::renderPrometheus(counters.snapshot());
  EXPECT_EQ(e.responses[0].substr(e.responses[0].find("\r\n\r\n") + 4), text);
  EXPECT_NE(e.responses[0].find(fmt::format("Content-Length: {}\r\n", text.size())), std::string::npos);
  // HEAD: the GET's length, no body.
  const auto length = e.responses[0].substr(e.responses[0].find("Content-Length: "));
  // The Content-Length line is cut from the GET's answer up to its CRLF and must appear unchanged
  // in the HEAD's.
  EXPECT_NE(e.responses[1].find(length.substr(0, length.find("\r\n"))), std::string::npos) << e.responses[1];
  // Ending on the blank line shows that no body follows the headers.
  EXPECT_EQ(e.responses[1].substr(e.responses[1].size() - 4), "\r\n\r\n");
  EXPECT_EQ(status(e.responses[2]), "HTTP/1.1 405 Method Not Allowed");
  EXPECT_NE(e.responses[2].find("Allow: GET, HEAD\r\n"), std::string::npos);
  EXPECT_EQ(status(e.responses[3]), "HTTP/1.1 404 Not Found");
  EXPECT_NE(e.responses[4].find("Connection: close\r\n"), std::string::npos) << e.responses[4];
  // 23 is the length of the expected text, newline included.
  EXPECT_EQ(e.responses[4].substr(e.responses[4].size() - 23), "request body too large\n");
}

// The server hands over whatever a read brought: one byte at a time, or in
// large pieces, the answers are those of the whole input at once, and what
// is held back while more is read stays under the header limit.
TEST(RequestReader, PiecesGiveTheSameAnswersAndHoldLittle) {
  // The runs of 20000 and 4000 bytes are longer than the largest piece, 3000, so they are split at
  // every piece size.
  const std::string inputs[] = {
      kGet + "\r\n" + kGet + "Content-Length: 3\r\n\r\nabc" + "HEAD /metrics HTTP/1.1\r\n\r\n" +
          "GET /metrics HTTP/1.1\r\nConnection: close\r\n\r\n",
      kGet + "\r\n" + "GET /" + std::string(20000, 'a'),
      kGet + "Content-Length: 4000\r\n\r\n" + std::string(4000, 'b') + kGet + "Content-Length: 5000\r\n\r\n",
      kGet + "Transfer-Encoding: chunked\r\n\r\n" + chunked(3, 100),
      // A quoted chunk extension still open past its line: Beast, reading
      // such a line again as bytes come, takes the chunk's size off the body
      // limit each time (one byte at a time it was refused with 413 after
      // 820 bytes; all at once it waited for more).
      kGet + "Transfer-Encoding: chunked\r\n\r\n5;a=\"x\r\n" + std::string(1000, 'z'),
  };
  metrics::Counters counters;
  for (const auto& input : inputs) {
    const auto whole = metrics::exchange(input, counters);
    for (std::size_t piece : {std::size_t{1}, std::size_t{7}, std::size_t{3000}}) {
      // A new reader for each piece size, so no parsing state carries over from the run before.
      metrics::RequestReader reader(counters);
      metrics::Exchange got;
      std::string pending;
      std::size_t offered = 0, mostHeld = 0;
      while (!got.closed) {
        auto step = reader.take(pending);
        // Consumed bytes must go before the next call; what remains stays in front of the bytes
        // added later.
        pending.erase(0, step.used);
        if (step.next == metrics::RequestReader::Next::Read) {
          // Measured after the erase and before new bytes are added, so it counts just what the
          // reader left unconsumed when it asked for more.
          mostHeld = std::max(mostHeld, pending.size());
          // More is wanted but the input is used up: the run ends with closed still false, as for
          // an unfinished request.
          if (offered == input.size()) break;
          pending += input.substr(offered, piece);
          // Clamped so that the test for the end is met exactly. With 10 bytes and pieces of 7,
          // offered goes 7, 10; at 14 the equality would be missed and substr would throw.
          offered = std::min(input.size(), offered + piece);
          continue;
        }
        if (step.next == metrics::RequestReader::Next::Respond) got.responses.push_back(step.response);
        // The answer is stored first, so a response that also ends the connection is still
        // counted.
        got.closed = step.next == metrics::RequestReader::Next::Close || step.closeAfter;
      }
      EXPECT_EQ(statuses(got), statuses(whole)) << piece;
      EXPECT_EQ(got.closed, whole.closed) << piece;
      EXPECT_LT(mostHeld, metrics::kMaxRequestHeader) << piece;
    }
  }
}

}  // namespace
