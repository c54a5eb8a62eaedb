/*
 * Runs the server side of TLS over another Transport. OpenSSL never touches the connection: it
 * reads and writes two memory BIOs, and feedInput and flushOutput carry the encrypted bytes
 * between those and inner_. The first readSome or writeAll performs the handshake. An OpenSSL call
 * that cannot finish is handed to pump, whose ok means the same call is to be repeated.
 */
#include "rtmp/tls_transport.h"

#include <openssl/err.h>

#include <algorithm>
#include <climits>

#include "rtmp/tls_state.h"

namespace rtmp {

namespace {

// A TLS record is at most 16 KiB of plaintext plus its overhead.
constexpr std::size_t kIoChunk = 17 * 1024;

std::string reasonsOr(const char* fallback) {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    if (!out.empty()) out += "; ";
    const char* r = ERR_reason_error_string(e);
    out += r != nullptr ? r : "unknown reason";
  }
  return out.empty() ? fallback : out;
}

// OpenSSL takes lengths as int; a larger buffer is passed in parts, and writeAll loops over the
// rest.
int chunk(std::size_t n) { return static_cast<int>(std::min<std::size_t>(n, INT_MAX)); }

}  // namespace

struct TlsTransport::Ssl {
  SSL* ssl = nullptr;
  BIO* in = nullptr;   // what the peer sent, for OpenSSL to read; owned by ssl
  BIO* out = nullptr;  // what OpenSSL wrote, for the peer; owned by ssl
  ~Ssl() { SSL_free(ssl); }
};

TlsTransport::TlsTransport(std::unique_ptr<Transport> inner, std::shared_ptr<const TlsServerState> state,
                           std::function<void(const std::string&)> onHandshakeFailure)
    : inner_(std::move(inner)),
      state_(std::move(state)),
      ssl_(std::make_unique<Ssl>()),
      onHandshakeFailure_(std::move(onHandshakeFailure)) {
  ssl_->ssl = SSL_new(state_->ctx);
  ssl_->in = BIO_new(BIO_s_mem());
  ssl_->out = BIO_new(BIO_s_mem());
  // The BIOs belong to ssl only after SSL_set_bio, so here they are freed by hand, while ~Ssl
  // frees the SSL object. failed_ then stops handshake() before it uses a null pointer.
  if (ssl_->ssl == nullptr || ssl_->in == nullptr || ssl_->out == nullptr) {
    BIO_free(ssl_->in);
    BIO_free(ssl_->out);
    ssl_->in = ssl_->out = nullptr;
    failed_ = true;
    return;
  }
  SSL_set_bio(ssl_->ssl, ssl_->in, ssl_->out);
  SSL_set_accept_state(ssl_->ssl);
}

TlsTransport::~TlsTransport() = default;

void TlsTransport::close() { inner_->close(); }

base::Status TlsTransport::flushOutput() {
  while (BIO_ctrl_pending(ssl_->out) > 0) {
    io_.resize(kIoChunk);
    const int n = BIO_read(ssl_->out, io_.data(), chunk(io_.size()));
    if (n <= 0) break;
    if (auto st = inner_->writeAll({io_.data(), static_cast<std::size_t>(n)}); !st) return st;
  }
  return base::ok();
}

// Zero: the peer closed the connection.
base::Status TlsTransport::feedInput() {
  io_.resize(kIoChunk);
  auto n = inner_->readSome(io_);
  if (!n) return tl::unexpected(n.error());
  if (*n == 0) return base::fail("EOF");
  // A memory BIO grows to take all it is given, so a short write means an allocation failed.
  if (BIO_write(ssl_->in, io_.data(), chunk(*n)) != static_cast<int>(*n)) return base::fail("TLS: out of memory");
  return base::ok();
}

base::Status TlsTransport::pump(int rc, const char* what) {
  // This must come before reasonsOr, because SSL_get_error looks at the error queue that reasonsOr
  // empties.
  const int err = SSL_get_error(ssl_->ssl, rc);
  // Whatever OpenSSL wrote goes out, an alert for a failure included.
  const std::string reason = err == SSL_ERROR_SSL || err == SSL_ERROR_SYSCALL ? reasonsOr("protocol error") : "";
  // Output goes out before any wait for input: the peer may be waiting for these very bytes, and
  // both sides would then block.
  if (auto st = flushOutput(); !st) return st;
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return feedInput();
    case SSL_ERROR_WANT_WRITE:
      return base::ok();
    case SSL_ERROR_ZERO_RETURN:
      return base::fail("EOF");
    default:
      return base::fail(std::string(what) + ": " + reason);
  }
}

base::Status TlsTransport::handshake() {
  if (failed_) return base::fail("TLS handshake failed");
  for (;;) {
    ERR_clear_error();
    const int rc = SSL_do_handshake(ssl_->ssl);
    if (rc == 1) {
      // The handshake's last message can still sit in the out BIO when OpenSSL reports success;
      // unsent, it would leave the client waiting.
      if (auto st = flushOutput(); !st) return st;
      established_ = true;
      return base::ok();
    }
    if (auto st = pump(rc, "TLS"); !st) {
      // Later reads and writes now fail at once, and the callback runs no second time.
      failed_ = true;
      std::string why = st.error().message();
      // Avoids a doubled prefix: "TLS: no shared cipher" is reported as "TLS handshake failed: no
      // shared cipher".
      if (why.rfind("TLS: ", 0) == 0) why.erase(0, 5);
      const std::string text = "TLS handshake failed: " + why;
      if (onHandshakeFailure_) onHandshakeFailure_(text);
      return base::fail(text);
    }
  }
}

base::Result<std::size_t> TlsTransport::readSome(std::span<std::uint8_t> out) {
  if (!established_)
    if (auto st = handshake(); !st) return tl::unexpected(st.error());
  for (;;) {
    ERR_clear_error();
    const int n = SSL_read(ssl_->ssl, out.data(), chunk(out.size()));
    if (n > 0) return static_cast<std::size_t>(n);
    auto st = pump(n, "TLS");
    if (!st) {
      // The peer's close, with or without its close_notify.
      if (st.error().message() == "EOF") return 0;
      return tl::unexpected(st.error());
    }
  }
}

base::Status TlsTransport::writeAll(std::span<const std::uint8_t> bytes) {
  if (!established_)
    if (auto st = handshake(); !st) return st;
  while (!bytes.empty()) {
    ERR_clear_error();
    const int n = SSL_write(ssl_->ssl, bytes.data(), chunk(bytes.size()));
    if (n <= 0) {
      if (auto st = pump(n, "TLS"); !st) return st;
      // bytes is unchanged here, as OpenSSL requires an unfinished SSL_write to be repeated with
      // the same data.
      continue;
    }
    bytes = bytes.subspan(static_cast<std::size_t>(n));
    // SSL_write has only filled the out BIO; this hands the records to inner_.
    if (auto st = flushOutput(); !st) return st;
  }
  return base::ok();
}

}  // namespace rtmp
