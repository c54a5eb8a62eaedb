#pragma once
// An HTTP(S) server on 127.0.0.1 (port 0) inside the test process that
// records every request and answers through a handler set by the test.

#include <httplib.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace zelvo::testutil {

struct SeenRequest {
  std::string method;
  std::string path;
  std::string body;
  httplib::Headers headers;

  bool has(const std::string& name) const { return headers.count(name) > 0; }
  size_t countOf(const std::string& name) const { return headers.count(name); }
  std::string value(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

class TestServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  // Plain HTTP.
  explicit TestServer(Handler handler);
  // HTTPS with the given certificate and key files.
  TestServer(const std::string& certFile, const std::string& keyFile, Handler handler);
  ~TestServer();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https for the TLS form).
  std::string url() const;
  std::vector<SeenRequest> requests() const;
  size_t requestCount() const;

  // Stops accepting and waits for the handlers to finish.
  void stop();

 private:
  void start(Handler handler);

  std::unique_ptr<httplib::Server> server_;
  bool tls_ = false;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<SeenRequest> seen_;
};

}  // namespace zelvo::testutil
