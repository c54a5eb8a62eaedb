#include "metrics/metrics_server.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>

#include <array>
#include <cerrno>
#include <chrono>
#include <list>
#include <thread>

#include "metrics/request_reader.h"

namespace metrics {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Bytes asked of the socket at a time; requests are small, pipelined ones
// are taken one after another.
constexpr std::size_t kReadChunk = 8 * 1024;
// Closing with unread bytes resets the connection, which can destroy the
// response still on its way (a refused body, say): after a last response
// what the client still sends is read and dropped, for this long and this
// much at most. The count matters: Beast's deadline never wins against
// reads that all complete at once, as they do while a client sends faster
// than they take it.
constexpr auto kLinger = std::chrono::seconds(1);
constexpr std::size_t kLingerBytes = 1 << 20;

class Connection;
// The open connections, the one that has waited longest for a request first.
using Line = std::list<std::weak_ptr<Connection>>;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(tcp::socket socket, std::shared_ptr<const Counters> counters, Line& line,
             std::chrono::milliseconds requestTime)
      : stream_(std::move(socket)), counters_(std::move(counters)), reader_(*counters_), line_(line),
        requestTime_(requestTime) {}

  void start() {
    place_ = line_.insert(line_.end(), weak_from_this());
    awaitRequest();
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    line_.erase(place_);
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream_.close();
  }

 private:
  void awaitRequest() {
    stream_.expires_after(requestTime_);
    line_.splice(line_.end(), line_, place_);
    proceed();
  }

  void proceed() {
    auto step = reader_.take(pending_);
    pending_.erase(0, step.used);
    switch (step.next) {
      case RequestReader::Next::Read:
        return readMore();
      case RequestReader::Next::Respond:
        return respond(std::move(step.response), step.closeAfter);
      case RequestReader::Next::Close:
        return close();
    }
  }

  void readMore() {
    stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec || self->closed_) return self->close();
      self->pending_.append(self->chunk_.data(), n);
      self->proceed();
    });
  }

  void respond(std::string response, bool closeAfter) {
    out_ = std::move(response);
    asio::async_write(stream_, asio::buffer(out_),
                      [self = shared_from_this(), closeAfter](beast::error_code ec, std::size_t) {
                        if (ec || self->closed_) return self->close();
                        if (closeAfter) return self->linger();
                        self->awaitRequest();
                      });
  }

  void linger() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    stream_.expires_after(kLinger);
    drain();
  }

  void drain() {
    stream_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](beast::error_code ec, std::size_t n) {
      self->drained_ += n;
      if (ec || self->closed_ || self->drained_ >= kLingerBytes) return self->close();
      self->drain();
    });
  }

  beast::tcp_stream stream_;
  std::shared_ptr<const Counters> counters_;
  RequestReader reader_;
  Line& line_;
  Line::iterator place_;
  std::chrono::milliseconds requestTime_;
  bool closed_ = false;
  std::size_t drained_ = 0;
  std::array<char, kReadChunk> chunk_;
  std::string pending_;  // received, not yet used by the reader
  std::string out_;
};

bool outOfDescriptors(const beast::error_code& ec) {
  if (ec.category() != boost::system::system_category()) return false;
  return ec.value() == EMFILE || ec.value() == ENFILE || ec.value() == ENOBUFS || ec.value() == ENOMEM;
}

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
  Impl(std::shared_ptr<const Counters> c, MetricsOptions o) : counters(std::move(c)), options(o) {}

  // `makeRoom`: a client waits; out of descriptors, give up our oldest
  // connection for it.
  void accept(bool makeRoom = false) {
    acceptor.async_accept(asio::make_strand(io), [this, makeRoom](beast::error_code ec, tcp::socket socket) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (outOfDescriptors(ec)) return makeRoom && closeOldest() ? accept() : awaitClient();
      if (ec) return rest();
      if (line.size() >= options.maxConnections) closeOldest();
      std::make_shared<Connection>(std::move(socket), counters, line, options.requestTime)->start();
      accept();
    });
  }

  // Out of descriptors, accepting fails whether a client waits or not (the
  // descriptor comes first), so wait until one does; with no connection of
  // ours to give up for it, rest before trying again.
  void awaitClient() {
    acceptor.async_wait(tcp::acceptor::wait_read, [this](beast::error_code ec) {
      if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
      if (ec || line.empty()) return rest();
      accept(true);
    });
  }

  void rest() {
    backoff.expires_after(options.acceptBackoff);
    backoff.async_wait([this](beast::error_code ec) {
      if (!ec && acceptor.is_open()) accept();
    });
  }

  bool closeOldest() {
    for (; !line.empty(); line.pop_front()) {
      if (auto oldest = line.front().lock()) {
        oldest->close();
        return true;
      }
    }
    return false;
  }

  Line line;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer backoff{io};
  std::shared_ptr<const Counters> counters;
  MetricsOptions options;
  std::thread thread;
};

base::Result<std::unique_ptr<MetricsServer>> MetricsServer::start(const std::string& hostPort,
                                                                 std::shared_ptr<const Counters> counters,
                                                                 MetricsOptions options) {
  auto endpoint = endpointOf(hostPort);
  if (!endpoint) return tl::unexpected(endpoint.error());
  auto impl = std::make_unique<Impl>(std::move(counters), options);
  beast::error_code ec;
  impl->acceptor.open(endpoint->protocol(), ec);
  if (!ec) impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(*endpoint, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return base::fail("metrics address " + hostPort + ": " + ec.message());
  impl->accept();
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
