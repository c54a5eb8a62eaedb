/*
 * Serves the counters over HTTP from one background thread. MetricsServer::start resolves and
 * binds the address on the caller's thread, so that failures can be returned, then arms the first
 * accept and starts the thread that runs the io_context. Each accepted socket becomes a
 * Connection, which alternates one read and one write until an error or a request not to keep
 * alive. Counters are shared as const and read through a snapshot when "/metrics" is asked for.
 * Destruction stops the context and joins the thread before the state is freed.
 */
#include "metrics/metrics_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <chrono>
#include <thread>

#include "metrics/prometheus_text.h"

namespace metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// A scraper that stops sending, or keeps a connection idle, is let go.
constexpr auto kConnectionIdle = std::chrono::seconds(10);

http::response<http::string_body> answer(const http::request<http::string_body>& req, const Counters& counters) {
  auto reply = [&](http::status status, std::string body, const char* type = "text/plain; charset=utf-8") {
    http::response<http::string_body> res{status, req.version()};
    res.set(http::field::server, "feedgate");
    res.set(http::field::content_type, type);
    // The write handler in Connection reads this back to decide between another request and
    // closing.
    res.keep_alive(req.keep_alive());
    res.body() = std::move(body);
    // Sets Content-Length from the body, so it has to come after the body is assigned and before a
    // HEAD reply clears it: "/healthz" announces 3 bytes either way.
    res.prepare_payload();
    if (req.method() == http::verb::head) res.body().clear();  // the length stays that of the GET
    return res;
  };
  if (req.method() != http::verb::get && req.method() != http::verb::head) {
    auto res = reply(http::status::method_not_allowed, "method not allowed\n");
    res.set(http::field::allow, "GET, HEAD");
    return res;
  }
  std::string_view target(req.target().data(), req.target().size());
  // Ignores a query: "/metrics?x=1" becomes "/metrics". Without a '?', find gives npos and the
  // whole target stays.
  target = target.substr(0, target.find('?'));
  if (target == "/metrics") return reply(http::status::ok, renderPrometheus(counters.snapshot()), kPrometheusContentType);
  if (target == "/healthz") return reply(http::status::ok, "ok\n");
  return reply(http::status::not_found, "not found\n");
}

// Has no outside owner: the handler of the pending operation holds a shared_ptr to it, and the
// object goes away once a handler returns without starting another operation. It must therefore be
// created by make_shared, and start() cannot be called from the constructor.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Counters> counters)
      : stream_(std::move(socket)), counters_(std::move(counters)) {}

  void start() { read(); }

 private:
  void read() {
    // Each request is parsed into a blank message. buffer_ is left alone, since it may already
    // hold the first bytes of the next request.
    req_ = {};
    // Set once per round, so the ten seconds cover waiting for the request, reading it and writing
    // the answer.
    stream_.expires_after(kConnectionIdle);
    http::async_read(stream_, buffer_, req_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      // Kept in a member because async_write works on the message by reference until its handler
      // runs.
      self->res_ = answer(self->req_, *self->counters_);
      http::async_write(self->stream_, self->res_, [self](beast::error_code wec, std::size_t) {
        if (wec || !self->res_.keep_alive()) return self->close();
        self->read();
      });
    });
  }

  void close() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  http::request<http::string_body> req_;
  http::response<http::string_body> res_;
  std::shared_ptr<const Counters> counters_;
};

base::Result<tcp::endpoint> endpointOf(const std::string& hostPort) {
  // The last colon separates the port, so those of an IPv6 host stay with it: "[::1]:9100" splits
  // into "[::1]" and "9100".
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return base::fail("metrics address must be HOST:PORT");
  std::string host = hostPort.substr(0, colon);
  const std::string port = hostPort.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned long portNumber = 0;
  try {
    std::size_t used = 0;
    portNumber = std::stoul(port, &used);
    // stoul stops at the first non-digit, so `used` catches "90x". Throwing here sends this case
    // down the same path as stoul's own exceptions for an empty or huge number.
    if (used != port.size() || portNumber > 65535) throw std::out_of_range(port);
  } catch (const std::exception&) {
    return base::fail("metrics address must be HOST:PORT, with a port from 0 to 65535");
  }
  const auto p = static_cast<unsigned short>(portNumber);
  // An empty host binds the IPv4 wildcard address.
  if (host.empty()) return tcp::endpoint(tcp::v4(), p);
  beast::error_code ec;
  auto address = asio::ip::make_address(host, ec);
  if (!ec) return tcp::endpoint(address, p);
  // Host names are looked up synchronously on a throwaway context, so start blocks meanwhile; the
  // first result is taken.
  asio::io_context resolving;
  tcp::resolver resolver(resolving);
  auto found = resolver.resolve(host, port, tcp::resolver::numeric_service, ec);
  if (ec || found.empty()) return base::fail("metrics address: cannot resolve " + host);
  return found.begin()->endpoint();
}

}  // namespace

struct MetricsServer::Impl {
  explicit Impl(std::shared_ptr<const Counters> c) : counters(std::move(c)) {}

  void accept() {
    acceptor.async_accept(asio::make_strand(io), [this](beast::error_code ec, tcp::socket socket) {
      // Ends the accept chain once the acceptor is closed. After any other error accept() is armed
      // again, so one failed connection does not stop the service.
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (!ec) std::make_shared<Connection>(std::move(socket), counters)->start();
      accept();
    });
  }

  // Declared before the acceptor, which is built on it and has to be destroyed first.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::shared_ptr<const Counters> counters;
  std::thread thread;
};

base::Result<std::unique_ptr<MetricsServer>> MetricsServer::start(const std::string& hostPort,
                                                                 std::shared_ptr<const Counters> counters) {
  auto endpoint = endpointOf(hostPort);
  if (!endpoint) return tl::unexpected(endpoint.error());
  auto impl = std::make_unique<Impl>(std::move(counters));
  beast::error_code ec;
  impl->acceptor.open(endpoint->protocol(), ec);
  // Must precede bind to have an effect; it lets a restarted process take the port while old
  // connections linger in TIME_WAIT. Each step runs only if the previous ones succeeded, so `ec`
  // keeps the first error.
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(*endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail("metrics address " + hostPort + ": " + ec.message());
  // Armed before the thread starts, because run() returns at once when there is no work.
  impl->accept();
  // The Impl stays at the same heap address when its unique_ptr is moved below, so the thread can
  // keep this pointer.
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] { raw->io.run(); });
  return std::unique_ptr<MetricsServer>(new MetricsServer(std::move(impl)));
}

MetricsServer::MetricsServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

MetricsServer::~MetricsServer() {
  // The handlers run on the I/O thread alone; stopping it ends them all.
  asio::post(impl_->io, [impl = impl_.get()] {
    beast::error_code ignored;
    impl->acceptor.close(ignored);
  });
  impl_->io.stop();
  // Handlers use the Impl through raw pointers, so it may be freed only after the thread has
  // ended.
  impl_->thread.join();
}

// Asks the socket itself, so it gives the port the system picked when 0 was requested; 0 here
// means the lookup failed.
int MetricsServer::port() const {
  beast::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

}  // namespace metrics
