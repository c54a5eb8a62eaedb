/*
 * Runs a loopback TCP server, optionally under TLS, and gives a test direct control of each HTTP
 * upgrade and WebSocket frame. A listening socket hands each accepted descriptor, with its TLS
 * session if there is one, to a peer object that owns both. Incoming bytes collect in one buffer
 * there; the request parser and the frame parser cut their part off its front, so the request must
 * be read before the first frame. Sockets are non-blocking, and an operation that would block
 * polls against a deadline fixed when the call began.
 */
#include "ws_test_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

namespace tarnlink::testing {

namespace {

// Checked before the payload is awaited, so a 64-bit length from the wire can neither overflow the
// header sum nor make the buffer grow without limit.
constexpr std::size_t kMaxTestFrame = 64 * 1024 * 1024;

enum class Fill { Data, Eof, Timeout };

bool iequals(std::string_view a, std::string_view b) {
  // The four-iterator form also compares lengths, so a name that is only a prefix of the other
  // does not match.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](char x, char y) { return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y)); });
}

// Waits for `events` on fd until the deadline; false on timeout.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    // Recomputed on each pass, so a poll interrupted by a signal goes on with the time that
    // remains, not with the full wait.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    // Error and hang-up events count as ready too; the caller's next read or write then reports
    // what happened.
    if (r > 0) return true;
    if (r < 0 && errno != EINTR) return false;
  }
}

std::string acceptKey(std::string_view key) {
  // RFC 6455 has the server append this fixed GUID to the client's key, which is used as the
  // base64 text it arrived as, not decoded.
  std::string in = std::string(key) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(in.data()), in.size(), digest);
  unsigned char out[64];
  // The 20 digest bytes become 28 base64 characters; EVP_EncodeBlock also writes a terminating
  // NUL, which n does not count.
  int n = EVP_EncodeBlock(out, digest, SHA_DIGEST_LENGTH);
  return std::string(reinterpret_cast<char*>(out), n);
}

}  // namespace

std::vector<std::string> HttpRequest::values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers)
    if (iequals(k, name)) out.push_back(v);
  return out;
}

// ---- certificate -------------------------------------------------------------

std::shared_ptr<TestCert> TestCert::make(const std::string& subjectAltName) {
  auto cert = std::make_shared<TestCert>();
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // The field is zero-based: 2 means X.509 v3, the version that permits the extensions added
  // below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  // Validity starts an hour in the past, so a small clock difference does not make the certificate
  // not yet valid.
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600 * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("tarnlink test"), -1,
                             -1, 0);
  // Issuer equals subject, and the key that signs below is the certificate's own, which makes it
  // self-signed.
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, subjectAltName.c_str()},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    // X509_add_ext stores a copy, so the local extension is freed on each pass.
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all the fields above, so anything added to the certificate must be set
  // before this call.
  X509_sign(x, key, EVP_sha256());

  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // data points into the BIO's own memory, so the text has to be copied before BIO_free.
  long len = BIO_get_mem_data(bio, &data);
  cert->certPem.assign(data, len);
  BIO_free(bio);

  SSL_CTX* sctx = SSL_CTX_new(TLS_server_method());
  SSL_CTX_use_certificate(sctx, x);
  SSL_CTX_use_PrivateKey(sctx, key);
  // The context holds its own references to the certificate and key, so both local ones can be
  // released below.
  cert->sslCtx = sctx;
  X509_free(x);
  EVP_PKEY_free(key);
  return cert;
}

TestCert::~TestCert() { SSL_CTX_free(static_cast<SSL_CTX*>(sslCtx)); }

// ---- peer --------------------------------------------------------------------

Peer::Peer(int fd, void* ssl) : fd_(fd), ssl_(ssl) {}

Peer::~Peer() {
  // SSL_set_fd leaves the descriptor's ownership with the caller, so freeing the session does not
  // close the socket and the close below is still needed.
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  if (fd_ >= 0) ::close(fd_);
}

// Ends the connection without a WebSocket close frame or a TLS close alert. Resetting both members
// keeps the destructor from releasing them twice and makes later reads and writes return false.
void Peer::closeTcp() {
  if (fd_ < 0) return;
  ::shutdown(fd_, SHUT_RDWR);
  if (ssl_ != nullptr) SSL_free(static_cast<SSL*>(ssl_));
  ssl_ = nullptr;
  ::close(fd_);
  fd_ = -1;
}

// Returns after the first successful read, however few bytes it brought; callers loop until they
// have enough. False covers end of stream, error and timeout alike.
bool Peer::fill(Clock::time_point deadline) {
  if (fd_ < 0) return false;
  char buf[16384];
  for (;;) {
    if (ssl_ != nullptr) {
      auto* ssl = static_cast<SSL*>(ssl_);
      // Reading comes before polling because OpenSSL may already hold decrypted bytes, for which
      // the socket would never become readable.
      int r = SSL_read(ssl, buf, sizeof buf);
      if (r > 0) {
        in_.append(buf, r);
        return true;
      }
      int err = SSL_get_error(ssl, r);
      ERR_clear_error();
      if (err == SSL_ERROR_WANT_READ) {
        if (!waitFor(fd_, POLLIN, deadline)) return false;
      } else if (err == SSL_ERROR_WANT_WRITE) {
        if (!waitFor(fd_, POLLOUT, deadline)) return false;
      } else {
        return false;
      }
    } else {
      ssize_t r = ::recv(fd_, buf, sizeof buf, 0);
      if (r > 0) {
        in_.append(buf, r);
        return true;
      }
      if (r == 0) return false;
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) {
        if (!waitFor(fd_, POLLIN, deadline)) return false;
      } else {
        return false;
      }
    }
  }
}

bool Peer::writeAll(std::string_view bytes) {
  if (fd_ < 0) return false;
  auto deadline = Clock::now() + kWait;
  while (!bytes.empty()) {
    if (ssl_ != nullptr) {
      auto* ssl = static_cast<SSL*>(ssl_);
      // After a would-block result OpenSSL expects the retry to pass the same data; bytes is
      // shortened only on success, so it does.
      int r = SSL_write(ssl, bytes.data(), static_cast<int>(bytes.size()));
      if (r > 0) {
        bytes.remove_prefix(r);
        continue;
      }
      int err = SSL_get_error(ssl, r);
      ERR_clear_error();
      short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
      if (ev == 0 || !waitFor(fd_, ev, deadline)) return false;
    } else {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return instead of a
      // SIGPIPE that would end the test process.
      ssize_t r = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (r > 0) {
        bytes.remove_prefix(r);
        continue;
      }
      if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        if (!waitFor(fd_, POLLOUT, deadline)) return false;
        continue;
      }
      return false;
    }
  }
  return true;
}

std::optional<HttpRequest> Peer::readRequest(Clock::duration wait) {
  auto deadline = Clock::now() + wait;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos)
    if (!fill(deadline)) return std::nullopt;
  std::string head = in_.substr(0, end);
  // Only the head and its blank line are removed; frame bytes that arrived in the same read stay
  // for readFrame.
  in_.erase(0, end + 4);
  HttpRequest req;
  std::size_t pos = head.find("\r\n");
  std::string first = head.substr(0, pos);
  // For "GET /tarn HTTP/1.1" the spaces are at 3 and 9, so the target is the five characters from
  // 4. With fewer than two spaces the request is rejected, though its bytes are already consumed.
  auto s1 = first.find(' '), s2 = first.rfind(' ');
  if (s1 == std::string::npos || s2 == s1) return std::nullopt;
  req.method = first.substr(0, s1);
  req.target = first.substr(s1 + 1, s2 - s1 - 1);
  req.version = first.substr(s2 + 1);
  while (pos != std::string::npos && pos < head.size()) {
    std::size_t start = pos + 2;
    pos = head.find("\r\n", start);
    std::string line = head.substr(start, pos == std::string::npos ? std::string::npos : pos - start);
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = line.substr(colon + 1);
    // For a value of spaces alone the search gives npos, and erase then empties the string.
    value.erase(0, value.find_first_not_of(' '));
    req.headers.emplace_back(line.substr(0, colon), value);
  }
  return req;
}

bool Peer::acceptUpgrade(const HttpRequest& request) {
  auto keys = request.values("Sec-WebSocket-Key");
  // A missing or repeated key fails here with nothing sent, so the test can still answer with
  // refuse.
  if (keys.size() != 1) return false;
  return writeAll(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
      acceptKey(keys[0]) + "\r\n\r\n");
}

bool Peer::refuse(int status, std::string_view reason) {
  return writeAll("HTTP/1.1 " + std::to_string(status) + " " + std::string(reason) +
                  "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
}

std::optional<Frame> Peer::readFrame(Clock::duration wait) {
  auto deadline = Clock::now() + wait;
  // Bytes stay in in_ until the whole frame is there, so a call that times out midway loses
  // nothing and the next one parses from the same start.
  auto need = [&](std::size_t n) {
    while (in_.size() < n)
      if (!fill(deadline)) return false;
    return true;
  };
  if (!need(2)) return std::nullopt;
  auto byte = [&](std::size_t i) { return static_cast<unsigned char>(in_[i]); };
  Frame f;
  f.fin = (byte(0) & 0x80) != 0;
  f.opcode = byte(0) & 0x0f;
  f.masked = (byte(1) & 0x80) != 0;
  std::uint64_t len = byte(1) & 0x7f;
  std::size_t header = 2;
  if (len == 126) {
    if (!need(4)) return std::nullopt;
    // Lengths are big-endian: bytes 0x01 0x2C give 256 + 44 = 300.
    len = (std::uint64_t(byte(2)) << 8) | byte(3);
    header = 4;
  } else if (len == 127) {
    if (!need(10)) return std::nullopt;
    len = 0;
    for (int i = 0; i < 8; ++i) len = (len << 8) | byte(2 + i);
    header = 10;
  }
  if (len > kMaxTestFrame) return std::nullopt;
  std::size_t maskAt = header;
  if (f.masked) header += 4;
  if (!need(header + len)) return std::nullopt;
  f.payload = in_.substr(header, len);
  // The key is still in in_, just before the payload, so the erase must come after this loop.
  if (f.masked)
    for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] ^= in_[maskAt + (i % 4)];
  in_.erase(0, header + len);
  return f;
}

std::optional<Frame> Peer::readFrameSkippingPongs(Clock::duration wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    // Passing on the remaining time keeps a stream of pongs from extending the wait. A frame
    // already buffered is returned even when that time has run out.
    auto f = readFrame(deadline - Clock::now());
    if (!f || f->opcode != kPong) return f;
  }
}

std::optional<std::string> Peer::readMessage(Clock::duration wait, std::vector<Frame>* controls) {
  auto deadline = Clock::now() + wait;
  std::string message;
  for (;;) {
    auto f = readFrame(deadline - Clock::now());
    if (!f) return std::nullopt;
    // Control frames may come between the fragments of a message, so they must not touch the text
    // gathered so far. A close frame does not end the loop either; it is collected like the
    // others.
    if (f->opcode >= kClose) {
      if (controls != nullptr) controls->push_back(*f);
      continue;
    }
    message += f->payload;
    if (f->fin) return message;
  }
}

bool Peer::sendFrame(std::uint8_t opcode, std::string_view payload, bool fin) {
  std::string out;
  out += static_cast<char>((fin ? 0x80 : 0) | opcode);
  // Picks the shortest length form: 125 fits in the second byte, 300 becomes 126, 0x01, 0x2C, and
  // 65,536 takes 127 and eight bytes. The mask bit stays clear, as the protocol requires of a
  // server.
  if (payload.size() < 126) {
    out += static_cast<char>(payload.size());
  } else if (payload.size() <= 0xffff) {
    out += static_cast<char>(126);
    out += static_cast<char>(payload.size() >> 8);
    out += static_cast<char>(payload.size() & 0xff);
  } else {
    out += static_cast<char>(127);
    for (int i = 7; i >= 0; --i) out += static_cast<char>((std::uint64_t(payload.size()) >> (8 * i)) & 0xff);
  }
  out += payload;
  return writeAll(out);
}

bool Peer::sendClose(std::optional<std::uint16_t> code) {
  std::string payload;
  if (code) {
    // The code goes out in network byte order: 1000 is sent as 0x03 0xE8.
    payload += static_cast<char>(*code >> 8);
    payload += static_cast<char>(*code & 0xff);
  }
  return sendFrame(kClose, payload);
}

bool Peer::waitForEof(Clock::duration wait) {
  auto deadline = Clock::now() + wait;
  for (;;) {
    in_.clear();
    if (fd_ < 0) return true;
    if (!fill(deadline)) return Clock::now() < deadline;
  }
}

// ---- server ------------------------------------------------------------------

Server::Server(std::shared_ptr<TestCert> cert) : cert_(std::move(cert)) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket");
  int one = 1;
  ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port, so parallel test runs do not collide; getsockname
  // below finds out which.
  addr.sin_port = 0;
  if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

Server::~Server() {
  if (fd_ >= 0) ::close(fd_);
}

std::string Server::url(std::string_view scheme, std::string_view host, std::string_view path) const {
  return std::string(scheme) + "://" + std::string(host) + ":" + std::to_string(port_) + std::string(path);
}

std::unique_ptr<Peer> Server::accept(Clock::duration wait) {
  // One deadline covers both the TCP accept and the TLS handshake.
  auto deadline = Clock::now() + wait;
  int fd = -1;
  for (;;) {
    fd = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) break;
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return nullptr;
    if (!waitFor(fd_, POLLIN, deadline)) return nullptr;
  }
  if (!cert_) return std::make_unique<Peer>(fd, nullptr);
  // The session keeps its own reference to the context, so a Peer may outlive the Server and its
  // certificate.
  SSL* ssl = SSL_new(static_cast<SSL_CTX*>(cert_->sslCtx));
  SSL_set_fd(ssl, fd);
  for (;;) {
    int r = SSL_accept(ssl);
    if (r == 1) return std::make_unique<Peer>(fd, ssl);
    int err = SSL_get_error(ssl, r);
    ERR_clear_error();
    short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0 || !waitFor(fd, ev, deadline)) {
      // No Peer owns these two yet, so the failure path has to release them itself.
      SSL_free(ssl);
      ::close(fd);
      return nullptr;
    }
  }
}

std::unique_ptr<Peer> Server::acceptWebSocket(HttpRequest* request, Clock::duration wait) {
  auto peer = accept(wait);
  if (!peer) return nullptr;
  auto req = peer->readRequest(wait);
  // Returning here destroys the peer, which closes the connection; *request is left untouched.
  if (!req || !peer->acceptUpgrade(*req)) return nullptr;
  if (request != nullptr) *request = *req;
  return peer;
}

}  // namespace tarnlink::testing
