#pragma once
// Internal to the TLS code of src/rtmp: what a TlsServerContext holds.

#include <openssl/ssl.h>

namespace rtmp {

struct TlsServerState {
  explicit TlsServerState(SSL_CTX* c) : ctx(c) {}
  ~TlsServerState() { SSL_CTX_free(ctx); }
  TlsServerState(const TlsServerState&) = delete;
  TlsServerState& operator=(const TlsServerState&) = delete;
  SSL_CTX* const ctx;
};

}  // namespace rtmp
