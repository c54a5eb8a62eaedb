#pragma once
// The server side of RTMPS: the certificate chain and key (PEM files), TLS
// 1.2 or later. reload() reads the files again (certificate renewal without
// a restart); connections already up keep the context they began with.

#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"

namespace rtmp {

// An OpenSSL SSL_CTX; opaque outside the TLS code.
struct TlsServerState;

class TlsServerContext {
 public:
  // Fails with a text naming the file and OpenSSL's reason.
  static base::Result<std::shared_ptr<TlsServerContext>> load(std::string certFile, std::string keyFile);

  // On failure the context in use stays.
  base::Status reload();

  // What a new connection takes.
  std::shared_ptr<const TlsServerState> current() const;

  TlsServerContext(std::string certFile, std::string keyFile, std::shared_ptr<const TlsServerState> state)
      : certFile_(std::move(certFile)), keyFile_(std::move(keyFile)), state_(std::move(state)) {}

 private:
  const std::string certFile_;
  const std::string keyFile_;
  mutable std::mutex mu_;
  std::shared_ptr<const TlsServerState> state_;  // guarded by mu_
};

}  // namespace rtmp
