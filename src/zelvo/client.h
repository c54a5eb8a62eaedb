#pragma once
// The platform's REST client: form-encoded requests with the platform's
// headers, status classification and JSON answers merged into records.

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "base/url.h"
#include "zelvo/json_record.h"
#include "zelvo/request.h"
#include "zelvo/status.h"

namespace zelvo {

class HttpTransport;

class Client {
  struct Private {};

 public:
  // Use newClient; public only for std::make_shared.
  Client(Private, std::string apiKey, base::Url baseURL, std::shared_ptr<HttpTransport> transport);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client();

  // Every request path is resolved against it. May be replaced before the
  // first request.
  base::Url baseURL;
  // Called after each request that failed or was refused (for the bridge's
  // figures); copied by withoutKey(). Set before the first request.
  std::function<void()> onRequestFailed;

  // Resolves `path` against baseURL (as written: '?' and '#' keep their URL
  // meaning), encodes `form` as the body and sets Content-Type, Accept,
  // Authorization (only with a key) and User-Agent.
  base::Result<Request> newRequest(const std::string& method, const std::string& path,
                                   const std::map<std::string, std::vector<std::string>>& form) const;

  // Sends the request, classifies the status (the body of a refused answer
  // is not read) and merges the first JSON value of the body into `target`
  // when one is given. `cancel` aborts the transfer; newRequest's requests
  // carry none of their own.
  base::Result<Response> doRequest(const Request& request, JsonRecord* target) const;
  base::Result<Response> doRequest(const Request& request, JsonRecord* target,
                            const base::CancelToken& cancel) const;

  // A client with the same baseURL and HTTP client and no API key.
  std::shared_ptr<Client> withoutKey() const;

 private:
  friend std::shared_ptr<Client> newClient(const std::string& apiKey);
  base::Result<Response> send(const Request& request, JsonRecord* target, const base::CancelToken& cancel) const;
  const std::string apiKey_;
  const std::shared_ptr<HttpTransport> transport_;
};

// A client for `apiKey` (may be empty) against the platform's public API.
std::shared_ptr<Client> newClient(const std::string& apiKey);

}  // namespace zelvo
