// WebSocket client connections on Boost.Beast. Every Beast and Asio call
// runs on the dialer's one I/O thread, which serialises them: a read's
// automatic pong or close reply and the writer's frames never overlap. The
// blocking operations of WsConnection post their work there and wait for
// its completion.

#include "tarnlink/ws_dialer.h"

#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "tarnlink/tls_settings_impl.h"

namespace tarnlink {

namespace {

namespace net = boost::asio;
namespace ssl = boost::asio::ssl;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = boost::asio::ip::tcp;
using boost::system::error_code;

// Frames we write carry at most this many payload bytes.
constexpr std::size_t kFrameBytes = 4096;
// Upper bound for one received message, so that a hostile server cannot
// make us buffer without end. The platform's messages are a few KiB; the
// largest, an SDP, is a few tens. Decoding costs a multiple of the text
// (a 15 MB answer cost 561 MB), so this bounds that too.
constexpr std::uint64_t kMaxMessageBytes = 1024 * 1024;
// RFC 6455: control frames carry at most 125 payload bytes.
constexpr std::size_t kMaxControlPayload = 125;
// A read buffer that grew beyond this for one large message is given back.
constexpr std::size_t kKeptBufferBytes = 64 * 1024;
// Time a close reply (and the teardown after it) may take.
constexpr auto kCloseReplyLimit = std::chrono::seconds(1);

const char kClosedText[] = "use of closed network connection";
const char kWriteTimeoutText[] = "write timeout";

// A one-shot result handed from the I/O thread to a blocked caller. The
// setter owns the promise, so it stays valid until the value is set.
template <typename T>
struct Completion {
  std::shared_ptr<std::promise<T>> promise = std::make_shared<std::promise<T>>();
  std::future<T> future = promise->get_future();
  auto setter() const {
    return [p = promise](T value) { p->set_value(std::move(value)); };
  }
};

using ReadOutcome = base::Result<WsMessage>;

template <typename Next>
class BeastConnection final : public WsConnection,
                              public std::enable_shared_from_this<BeastConnection<Next>> {
 public:
  template <typename... Args>
  BeastConnection(net::io_context& ioc, std::shared_ptr<const TlsSettings> tls,
                  std::chrono::steady_clock::duration writeLimit, Args&&... args)
      : ioc_(ioc),
        tls_(std::move(tls)),
        writeLimit_(writeLimit),
        ws_(std::forward<Args>(args)...),
        closeGuard_(ioc),
        writeGuard_(ioc) {}

  websocket::stream<Next>& stream() { return ws_; }

  // I/O thread, once the upgrade has succeeded.
  void opened() {
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::close) guardCloseReply();
    });
  }

  base::Result<WsMessage> read(const base::CancelToken& token) override {
    Completion<ReadOutcome> done;
    net::post(ioc_, [self = this->shared_from_this(), set = done.setter()] {
      if (self->closed_) return set(base::fail(kClosedText));
      self->ws_.async_read(self->buffer_, [self, set](error_code ec, std::size_t) {
        self->closeGuard_.cancel();
        if (ec) {
          self->buffer_.clear();
          return set(base::fail(ec.message()));
        }
        WsMessage m;
        m.text = self->ws_.got_text();
        m.payload = beast::buffers_to_string(self->buffer_.data());
        self->buffer_.clear();
        if (self->buffer_.capacity() > kKeptBufferBytes) self->buffer_.shrink_to_fit();
        set(std::move(m));
      });
    });
    // Registered after the post, so that a token that has already fired
    // closes the connection behind the read it ends.
    auto reg = token.onCancel([this] { close(); });
    return done.future.get();
  }

  base::Status writeText(std::string_view text) override {
    Completion<error_code> done;
    net::post(ioc_, [self = this->shared_from_this(), text, set = done.setter()] {
      if (self->closed_) return set(net::error::not_connected);
      self->guardWrite();
      self->ws_.text(true);
      self->ws_.async_write(net::buffer(text.data(), text.size()), [self, set](error_code ec, std::size_t) {
        set(self->writeDone(ec));
      });
    });
    return status(done.future.get());
  }

  base::Status ping(std::string_view payload) override {
    if (payload.size() > kMaxControlPayload) return base::fail("ping payload too long");
    Completion<error_code> done;
    net::post(ioc_, [self = this->shared_from_this(), data = websocket::ping_data(payload.data(), payload.size()),
                     set = done.setter()] {
      if (self->closed_) return set(net::error::not_connected);
      self->guardWrite();
      self->ws_.async_ping(data, [self, set](error_code ec) { set(self->writeDone(ec)); });
    });
    return status(done.future.get());
  }

  void close() override {
    net::post(ioc_, [self = this->shared_from_this()] { self->closeSocket(); });
  }

  // I/O thread.
  void closeSocket() {
    closed_ = true;
    closeGuard_.cancel();
    writeGuard_.cancel();
    error_code ignored;
    beast::get_lowest_layer(ws_).close(ignored);
  }

 private:
  static base::Status status(error_code ec) {
    if (ec == net::error::not_connected) return base::fail(kClosedText);
    if (ec == net::error::timed_out) return base::fail(kWriteTimeoutText);
    if (ec) return base::fail(ec.message());
    return base::ok();
  }

  // Beast answers a close frame from within the read and then waits for
  // the server to end the TCP connection; bound both.
  void guardCloseReply() {
    closeGuard_.expires_after(kCloseReplyLimit);
    closeGuard_.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) self->closeSocket();
    });
  }

  // I/O thread. The sender task is the only writer of texts and pings, so
  // one guard serves both. A peer that stops reading (zero window, a
  // black-holed path) would otherwise hold the write for ever; dropping the
  // socket also fails the read, and the link dials again.
  void guardWrite() {
    writeTimedOut_ = false;
    writeGuard_.expires_after(writeLimit_);
    writeGuard_.async_wait([weak = this->weak_from_this()](error_code ec) {
      if (ec) return;
      if (auto self = weak.lock()) {
        self->writeTimedOut_ = true;
        self->closeSocket();
      }
    });
  }

  // I/O thread: the write's outcome, with the guard's verdict.
  error_code writeDone(error_code ec) {
    writeGuard_.cancel();
    if (ec && writeTimedOut_) return net::error::timed_out;
    return ec;
  }

  net::io_context& ioc_;
  std::shared_ptr<const TlsSettings> tls_;  // keeps the SSL context alive
  const std::chrono::steady_clock::duration writeLimit_;
  websocket::stream<Next> ws_;
  beast::flat_buffer buffer_;
  net::steady_timer closeGuard_;
  net::steady_timer writeGuard_;
  bool closed_ = false;         // I/O thread only
  bool writeTimedOut_ = false;  // I/O thread only
};

using PlainConnection = BeastConnection<tcp::socket>;
using TlsConnection = BeastConnection<ssl::stream<tcp::socket>>;

struct Target {
  std::string host;        // for the resolver, without IPv6 brackets
  std::string port;        // explicit or the scheme's default
  std::string hostHeader;  // as written in the URL, with its port if it has one
  std::string path;        // request target
  std::string tlsName;     // name the certificate must carry (wss only)
  std::string authorization;
};

using DialResult = base::Result<std::shared_ptr<WsConnection>>;

// One dial attempt as a chain of asynchronous steps on the I/O thread.
template <typename Conn>
class DialOp : public std::enable_shared_from_this<DialOp<Conn>> {
 public:
  DialOp(net::io_context& ioc, std::shared_ptr<Conn> conn, Target target,
         std::function<void(DialResult)> done)
      : resolver_(ioc), timer_(ioc), conn_(std::move(conn)), target_(std::move(target)), done_(std::move(done)) {}

  void start(base::TimePoint deadline) {
    if (!abortReason_.empty()) return finish(base::fail(abortReason_));
    auto self = this->shared_from_this();
    if (deadline != base::kNoDeadline) {
      timer_.expires_at(deadline);
      timer_.async_wait([self](error_code ec) {
        if (!ec) self->abort("dial timeout");
      });
    }
    resolver_.async_resolve(target_.host, target_.port, tcp::resolver::flags(),
                            [self](error_code ec, tcp::resolver::results_type results) {
                              if (self->failed(ec, "resolve " + self->target_.host)) return;
                              self->connect(results);
                            });
  }

  void abort(std::string reason) {
    if (finished_ || !abortReason_.empty()) return;
    abortReason_ = std::move(reason);
    resolver_.cancel();
    conn_->closeSocket();  // ends a pending connect or handshake
  }

 private:
  void connect(const tcp::resolver::results_type& results) {
    auto self = this->shared_from_this();
    net::async_connect(beast::get_lowest_layer(conn_->stream()), results,
                       [self](error_code ec, const tcp::endpoint&) {
                         if (self->failed(ec, "dial tcp " + self->target_.hostHeader)) return;
                         self->secure();
                       });
  }

  void secure() {
    if constexpr (std::is_same_v<Conn, TlsConnection>) {
      auto& tls = conn_->stream().next_layer();
      SSL* handle = tls.native_handle();
      X509_VERIFY_PARAM* param = SSL_get0_param(handle);
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      error_code notIp;
      net::ip::make_address(target_.tlsName, notIp);
      if (!notIp) {
        X509_VERIFY_PARAM_set1_ip_asc(param, target_.tlsName.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, target_.tlsName.c_str(), target_.tlsName.size());
        SSL_set_tlsext_host_name(handle, target_.tlsName.c_str());
      }
      tls.set_verify_mode(ssl::verify_peer);
      auto self = this->shared_from_this();
      tls.async_handshake(ssl::stream_base::client, [self](error_code ec) {
        if (self->failed(ec, "tls handshake")) return;
        self->upgrade();
      });
    } else {
      upgrade();
    }
  }

  void upgrade() {
    auto& ws = conn_->stream();
    ws.set_option(websocket::stream_base::decorator([auth = target_.authorization](websocket::request_type& req) {
      if (!auth.empty()) req.set(beast::http::field::authorization, auth);
    }));
    websocket::permessage_deflate noCompression;
    noCompression.client_enable = false;
    noCompression.server_enable = false;
    ws.set_option(noCompression);
    ws.auto_fragment(true);
    ws.write_buffer_bytes(kFrameBytes);
    ws.read_message_max(kMaxMessageBytes);
    auto self = this->shared_from_this();
    ws.async_handshake(response_, target_.hostHeader, target_.path, [self](error_code ec) {
      if (ec == websocket::error::upgrade_declined && self->abortReason_.empty())
        return self->finish(base::failf("websocket handshake: bad handshake (HTTP status %d)",
                                        static_cast<int>(self->response_.result_int())));
      if (self->failed(ec, "websocket handshake")) return;
      self->conn_->opened();
      self->finish(std::shared_ptr<WsConnection>(self->conn_));
    });
  }

  // Ends the attempt when it was aborted or `ec` is set.
  bool failed(error_code ec, const std::string& step) {
    if (!abortReason_.empty()) {
      finish(base::fail(abortReason_));
      return true;
    }
    if (ec) {
      conn_->closeSocket();
      finish(base::failf("%s: %s", step, ec.message()));
      return true;
    }
    return false;
  }

  void finish(DialResult result) {
    if (finished_) return;
    finished_ = true;
    timer_.cancel();
    if (!result) conn_->closeSocket();
    done_(std::move(result));
  }

  tcp::resolver resolver_;
  net::steady_timer timer_;
  std::shared_ptr<Conn> conn_;
  Target target_;
  std::function<void(DialResult)> done_;
  websocket::response_type response_;
  std::string abortReason_;
  bool finished_ = false;
};

base::Result<Target> targetOf(const base::Url& url, const std::string& authorization, const TlsSettings* tls) {
  // libcurl lowercases the scheme.
  const std::string& scheme = url.scheme();
  if (scheme != "ws" && scheme != "wss") return base::fail("malformed ws or wss URL");
  if (!url.user().empty()) return base::fail("user name in ws or wss URL is not supported");
  Target t;
  t.host = url.host();
  if (t.host.size() >= 2 && t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  if (t.host.empty()) return base::fail("malformed ws or wss URL");
  t.port = url.port().empty() ? (scheme == "wss" ? "443" : "80") : url.port();
  t.hostHeader = url.port().empty() ? url.host() : url.host() + ":" + url.port();
  t.path = url.path().empty() ? "/" : url.path();
  if (!url.query().empty()) t.path += "?" + url.query();
  t.tlsName = (tls != nullptr && !tls->serverName().empty()) ? tls->serverName() : t.host;
  t.authorization = authorization;
  return t;
}

}  // namespace

struct WsDialer::Impl {
  explicit Impl(Options o) : options(std::move(o)), work(net::make_work_guard(ioc)) {}

  Options options;
  net::io_context ioc;
  net::executor_work_guard<net::io_context::executor_type> work;
  std::thread thread;

  std::mutex mu;
  bool running = true;
  std::shared_ptr<const TlsSettings> defaultTls;  // made at the first wss dial without settings

  base::Result<std::shared_ptr<const TlsSettings>> tlsSettings() {
    if (options.tls) return options.tls;
    std::lock_guard lk(mu);
    if (!defaultTls) {
      auto made = TlsSettings::systemDefault();
      if (!made) return made;
      defaultTls = *made;
    }
    return defaultTls;
  }

  template <typename Conn>
  DialResult run(std::shared_ptr<Conn> conn, Target target, const base::CancelToken& token) {
    Completion<DialResult> done;
    auto op = std::make_shared<DialOp<Conn>>(ioc, std::move(conn), std::move(target), done.setter());
    net::post(ioc, [op, deadline = token.deadline()] { op->start(deadline); });
    auto reg = token.onCancel([this, op] { net::post(ioc, [op] { op->abort("dial cancelled"); }); });
    return done.future.get();
  }
};

WsDialer::WsDialer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {
  impl_->thread = std::thread([impl = impl_.get()] {
    for (;;) {
      try {
        impl->ioc.run();
        return;
      } catch (const std::exception&) {
        // A handler threw; nothing of ours does, and the loop must go on
        // serving the other operations.
      }
    }
  });
}

WsDialer::~WsDialer() { shutdown(); }

void WsDialer::shutdown() {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->running) return;
    impl_->running = false;
  }
  impl_->work.reset();
  impl_->thread.join();
}

base::Result<std::shared_ptr<WsConnection>> WsDialer::dial(const base::Url& url, const base::CancelToken& token) {
  {
    std::lock_guard lk(impl_->mu);
    if (!impl_->running) return base::fail("dialer shut down");
  }
  if (url.scheme() == "wss") {
    auto tls = impl_->tlsSettings();
    if (!tls) return tl::unexpected(tls.error());
    auto target = targetOf(url, impl_->options.authorization, tls->get());
    if (!target) return tl::unexpected(target.error());
    auto conn = std::make_shared<TlsConnection>(impl_->ioc, *tls, impl_->options.writeLimit, impl_->ioc,
                                                (*tls)->impl().context);
    return impl_->run(std::move(conn), std::move(*target), token);
  }
  auto target = targetOf(url, impl_->options.authorization, nullptr);
  if (!target) return tl::unexpected(target.error());
  auto conn = std::make_shared<PlainConnection>(impl_->ioc, nullptr, impl_->options.writeLimit, impl_->ioc);
  return impl_->run(std::move(conn), std::move(*target), token);
}

}  // namespace tarnlink
