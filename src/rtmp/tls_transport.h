#pragma once
// RTMPS: TLS over another Transport (the accepted TCP socket; bytes in
// memory in tests and fuzz targets). The TLS handshake runs on the first read
// or write, under the deadline the connection's preparation set, so a client
// that stalls mid-handshake is a silent connection like any other.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rtmp/tls_context.h"
#include "rtmp/transport.h"

namespace rtmp {

class TlsTransport final : public Transport {
 public:
  // `onHandshakeFailure` hears why a handshake failed (once per connection).
  TlsTransport(std::unique_ptr<Transport> inner, std::shared_ptr<const TlsServerState> state,
               std::function<void(const std::string&)> onHandshakeFailure = {});
  ~TlsTransport() override;
  TlsTransport(const TlsTransport&) = delete;
  TlsTransport& operator=(const TlsTransport&) = delete;

  base::Result<std::size_t> readSome(std::span<std::uint8_t> out) override;
  base::Status writeAll(std::span<const std::uint8_t> bytes) override;
  void setDeadline(base::TimePoint deadline) override { inner_->setDeadline(deadline); }
  void close() override;
  void interrupt() override { inner_->interrupt(); }

 private:
  struct Ssl;
  base::Status handshake();
  // What OpenSSL asked for after a call that returned `rc`: more bytes from
  // the peer (read them), its output flushed, or a failure.
  base::Status pump(int rc, const char* what);
  base::Status flushOutput();
  base::Status feedInput();

  std::unique_ptr<Transport> inner_;
  std::shared_ptr<const TlsServerState> state_;
  std::unique_ptr<Ssl> ssl_;
  std::function<void(const std::string&)> onHandshakeFailure_;
  bool established_ = false;
  bool failed_ = false;
  std::vector<std::uint8_t> io_;  // one read's or one flush's bytes
};

}  // namespace rtmp
