#include "test_server.h"

#include <stdexcept>

namespace zelvo::testutil {

namespace {
constexpr const char* kProbePath = "/__test_server_probe";
}

TestServer::TestServer(Handler handler) : server_(std::make_unique<httplib::Server>()) {
  start(std::move(handler));
}

TestServer::TestServer(const std::string& certFile, const std::string& keyFile, Handler handler)
    : server_(std::make_unique<httplib::SSLServer>(certFile.c_str(), keyFile.c_str())), tls_(true) {
  start(std::move(handler));
}

void TestServer::start(Handler handler) {
  if (!server_->is_valid()) throw std::runtime_error("test server: invalid setup");
  auto route = [this, handler](const httplib::Request& req, httplib::Response& res) {
    if (req.path == kProbePath) return;
    {
      std::lock_guard lk(mu_);
      seen_.push_back({req.method, req.path, req.body, req.headers});
    }
    handler(req, res);
  };
  server_->Get(".*", route);
  server_->Post(".*", route);
  server_->Put(".*", route);
  server_->Delete(".*", route);
  server_->set_keep_alive_timeout(1);
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("test server: bind failed");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // One answered request proves the accept loop runs, so stop() cannot miss it.
  bool answered = false;
  if (tls_) {
    httplib::SSLClient c("127.0.0.1", port_);
    c.enable_server_certificate_verification(false);
    answered = static_cast<bool>(c.Get(kProbePath));
  } else {
    httplib::Client c("127.0.0.1", port_);
    answered = static_cast<bool>(c.Get(kProbePath));
  }
  if (!answered) {
    stop();
    throw std::runtime_error("test server: probe failed");
  }
}

TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  if (thread_.joinable()) {
    server_->stop();
    thread_.join();
  }
}

std::string TestServer::url() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

std::vector<SeenRequest> TestServer::requests() const {
  std::lock_guard lk(mu_);
  return seen_;
}

size_t TestServer::requestCount() const {
  std::lock_guard lk(mu_);
  return seen_.size();
}

}  // namespace zelvo::testutil
