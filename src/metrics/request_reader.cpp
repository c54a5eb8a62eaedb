/*
 * Turns received bytes into HTTP responses without touching a socket. take() handles at most one
 * request per call: it feeds a parser that is kept between calls while the request is incomplete,
 * then answer() chooses the reply and wire() serialises it. The caller must drop the used bytes
 * before the next call and obey next and closeAfter. exchange() runs that loop over bytes already
 * in memory.
 */
#include "metrics/request_reader.h"

#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <sstream>

#include "metrics/prometheus_text.h"

namespace metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

Response reply(const Request& req, http::status status, std::string body,
               const char* type = "text/plain; charset=utf-8") {
  Response res{status, req.version()};
  res.set(http::field::server, "feedgate");
  res.set(http::field::content_type, type);
  res.keep_alive(req.keep_alive());
  res.body() = std::move(body);
  // Computes Content-Length from the body, so it must run before a HEAD reply's body is cleared.
  res.prepare_payload();
  if (req.method() == http::verb::head) res.body().clear();  // the length stays that of the GET
  return res;
}

Response answer(const Request& req, const Counters& counters) {
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = reply(req, http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  std::string_view target(req.target().data(), req.target().size());
  // Without a '?' find() gives npos and the whole target stays; "/metrics?x=1" becomes "/metrics".
  target = target.substr(0, target.find('?'));
  if (target == "/metrics") return reply(req, http::status::ok, renderPrometheus(counters.snapshot()), kPrometheusContentType);
  if (target == "/healthz") return reply(req, http::status::ok, "ok\n");
  return reply(req, http::status::not_found, "not found\n");
}

std::string wire(const Response& res) {
  std::ostringstream out;
  out << res;
  return std::move(out).str();
}

}  // namespace

struct RequestReader::Parser {
  Parser() {
    p.header_limit(kMaxRequestHeader);
    p.body_limit(kMaxRequestBody);
    p.eager(false);  // the header alone first, to be looked at before its body
  }
  http::request_parser<http::string_body> p;
};

RequestReader::RequestReader(const Counters& counters) : counters_(counters) {}

RequestReader::~RequestReader() = default;

RequestReader::Step RequestReader::take(std::string_view input) {
  if (!parser_) parser_ = std::make_unique<Parser>();
  auto& p = parser_->p;
  Step step;
  // A refusal ends the connection: the body left unread makes it useless.
  auto refuse = [&](http::status status, std::string text) {
    // Built before parser_.reset(), which destroys the request that p refers to.
    auto res = reply(p.get(), status, std::move(text));
    res.keep_alive(false);
    parser_.reset();
    step.next = Next::Respond;
    step.response = wire(res);
    step.closeAfter = true;
    return std::move(step);
  };
  while (!p.is_done()) {
    // Input is used up, or was empty: the parser stays, so the next call goes on from here.
    if (step.used == input.size()) return step;
    beast::error_code ec;
    // With eager off, put() can stop after the header, so the loop offers it the rest again.
    step.used += p.put(asio::buffer(input.data() + step.used, input.size() - step.used), ec);
    if (ec == http::error::need_more) return step;
    if (ec == http::error::body_limit) return refuse(http::status::payload_too_large, "request body too large\n");
    // Other parse errors, such as a header over its limit, close without a response.
    if (ec) {
      parser_.reset();
      step.next = Next::Close;
      return step;
    }
    // Beast leaves a chunk's size line and the trailer unbounded, and takes
    // a chunk's size off the body limit again each time it reads an
    // unfinished chunk line anew; nothing here needs such a body.
    if (p.is_header_done() && p.chunked()) return refuse(http::status::length_required, "length required\n");
  }
  auto res = answer(p.get(), counters_);
  // A new parser is made for the next request; bytes after this one stay uncounted in used.
  parser_.reset();
  step.next = Next::Respond;
  step.closeAfter = !res.keep_alive();
  step.response = wire(res);
  return step;
}

Exchange exchange(std::string_view received, const Counters& counters) {
  RequestReader reader(counters);
  Exchange out;
  for (;;) {
    auto step = reader.take(received);
    received.remove_prefix(step.used);
    // What is left holds no complete request, so the loop ends without marking the exchange
    // closed.
    if (step.next == RequestReader::Next::Read) return out;
    if (step.next == RequestReader::Next::Respond) out.responses.push_back(std::move(step.response));
    if (step.next == RequestReader::Next::Close || step.closeAfter) {
      out.closed = true;
      return out;
    }
  }
}

}  // namespace metrics
