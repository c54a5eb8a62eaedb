#pragma once
// A WebSocket server for tests on 127.0.0.1 (port 0), driven step by step
// from the test thread: accept, read the upgrade request, answer it, then
// read and write raw frames. Working on raw frames lets the tests check
// what the client puts on the wire (fragment sizes, masking, control
// frames). Optional TLS with a certificate made for the test.
//
// Every wait is bounded (kWait by default) and reports failure instead of
// hanging.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnlink::testing {

using Clock = std::chrono::steady_clock;
inline constexpr auto kWait = std::chrono::seconds(10);

enum Opcode : std::uint8_t {
  kContinuation = 0x0,
  kText = 0x1,
  kBinary = 0x2,
  kClose = 0x8,
  kPing = 0x9,
  kPong = 0xa,
};

struct Frame {
  bool fin = true;
  std::uint8_t opcode = kText;
  bool masked = false;
  std::string payload;  // unmasked
};

struct HttpRequest {
  std::string method, target, version;
  std::vector<std::pair<std::string, std::string>> headers;
  // Values of every header with this name (case-insensitive).
  std::vector<std::string> values(std::string_view name) const;
};

// A self-signed certificate and key for one host name or IP address.
struct TestCert {
  static std::shared_ptr<TestCert> make(const std::string& subjectAltName);  // "DNS:x" or "IP:1.2.3.4"
  ~TestCert();
  std::string certPem;
  void* sslCtx = nullptr;  // SSL_CTX* for the server side
};

class Peer {
 public:
  Peer(int fd, void* ssl);
  ~Peer();
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  std::optional<HttpRequest> readRequest(Clock::duration wait = kWait);
  bool acceptUpgrade(const HttpRequest& request);
  bool refuse(int status, std::string_view reason);

  // The next frame, whatever its kind.
  std::optional<Frame> readFrame(Clock::duration wait = kWait);
  // The next frame that is not a pong.
  std::optional<Frame> readFrameSkippingPongs(Clock::duration wait = kWait);
  // The next whole message (text or binary), reassembled; control frames
  // on the way are collected in `controls` when given.
  std::optional<std::string> readMessage(Clock::duration wait = kWait, std::vector<Frame>* controls = nullptr);

  bool sendFrame(std::uint8_t opcode, std::string_view payload, bool fin = true);
  bool sendText(std::string_view text) { return sendFrame(kText, text); }
  bool sendRaw(std::string_view bytes) { return writeAll(bytes); }
  // A close frame with a status code, or without one when `code` is empty.
  bool sendClose(std::optional<std::uint16_t> code);

  // True once the client has closed the TCP connection (EOF or reset).
  bool waitForEof(Clock::duration wait = kWait);
  void closeTcp();

 private:
  bool fill(Clock::time_point deadline);  // reads more bytes into in_
  bool writeAll(std::string_view bytes);
  int fd_;
  void* ssl_;
  std::string in_;
};

class Server {
 public:
  explicit Server(std::shared_ptr<TestCert> cert = nullptr);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(std::string_view scheme = "ws", std::string_view host = "127.0.0.1",
                  std::string_view path = "/tarn") const;

  // The next TCP connection (TLS handshake done when the server has a
  // certificate); nullptr when none arrives within `wait`.
  std::unique_ptr<Peer> accept(Clock::duration wait = kWait);
  // accept, read the request, answer 101; the request is stored in `request`.
  std::unique_ptr<Peer> acceptWebSocket(HttpRequest* request = nullptr, Clock::duration wait = kWait);

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::shared_ptr<TestCert> cert_;
};

}  // namespace tarnlink::testing
