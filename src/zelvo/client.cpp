/*
 * Builds form-encoded requests against a base URL and sends them over a transport that key-less
 * copies share. newRequest only prepares a request. Both doRequest overloads end in send, which
 * checks the reply in order: transport result, status, then JSON merged into the caller's record.
 * Errors come back as results, and the hook is told of them in one place, so a request that could
 * not be built is not reported there.
 */
#include "zelvo/client.h"

#include <utility>

#include "zelvo/default_endpoint.h"
#include "zelvo/form.h"
#include "zelvo/http_transport.h"

namespace zelvo {

Client::Client(Private, std::string apiKey, base::Url baseURL, std::shared_ptr<HttpTransport> transport)
    : baseURL(std::move(baseURL)), apiKey_(std::move(apiKey)), transport_(std::move(transport)) {}

Client::~Client() = default;

std::shared_ptr<Client> newClient(const std::string& apiKey) {
  // The built-in endpoint is a constant known to parse.
  return std::make_shared<Client>(Client::Private{}, apiKey, base::Url::parse(kDefaultAPIEndpoint).value(),
                                  HttpTransport::shared());
}

std::shared_ptr<Client> Client::withoutKey() const {
  // The base URL and hook are copied as they stand now; replacing them on this client later does
  // not change the copy.
  auto copy = std::make_shared<Client>(Private{}, std::string(), baseURL, transport_);
  copy->onRequestFailed = onRequestFailed;
  return copy;
}

base::Result<Request> Client::newRequest(const std::string& method, const std::string& path,
                                         const std::map<std::string, std::vector<std::string>>& form) const {
  auto url = baseURL.resolve(path);
  if (!url) return tl::unexpected(url.error());
  Request request{method, std::move(*url), encodeForm(form), {}};
  request.setHeader("Content-Type", "application/x-www-form-urlencoded");
  request.setHeader("Accept", "application/json");
  if (!apiKey_.empty()) request.setHeader("Authorization", apiKey_);
  request.setHeader("User-Agent", "zelvo-api");
  return request;
}

base::Result<Response> Client::doRequest(const Request& request, JsonRecord* target) const {
  return doRequest(request, target, base::CancelToken());
}

base::Result<Response> Client::doRequest(const Request& request, JsonRecord* target,
                                  const base::CancelToken& cancel) const {
  auto result = send(request, target, cancel);
  if (!result && onRequestFailed) onRequestFailed();
  return result;
}

base::Result<Response> Client::send(const Request& request, JsonRecord* target,
                                    const base::CancelToken& cancel) const {
  // The body is asked for only with a target and an accepted status: a 404, or a 200 without a
  // target, ends unread.
  auto reply = transport_->send(
      request, [target](long status) { return target != nullptr && validateResponse(status).has_value(); },
      cancel);
  if (!reply) return tl::unexpected(reply.error());
  // Must come before decoding: a refused reply has an empty body, which would otherwise surface as
  // a JSON error and hide the status.
  if (auto st = validateResponse(reply->statusCode); !st) return tl::unexpected(st.error());
  if (target != nullptr) {
    if (auto st = decodeRecord(reply->body, *target); !st) return tl::unexpected(st.error());
  }
  return Response{reply->statusCode};
}

}  // namespace zelvo
