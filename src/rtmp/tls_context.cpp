/*
 * Builds an OpenSSL server context from a certificate and key file and shares it behind a mutex.
 * Loading and reloading both go through makeState, which yields a state only after the files were
 * read and the key matched, so a failed reload never touches state_. Whoever holds the pointer
 * from current() keeps that context alive after a reload swaps in another.
 */
#include "rtmp/tls_context.h"

#include <openssl/err.h>

#include "rtmp/tls_state.h"

namespace rtmp {

namespace {

// OpenSSL's reasons queued on this thread, oldest first; the queue is emptied.
std::string opensslReasons() {
  std::string out;
  while (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    if (!out.empty()) out += "; ";
    out += text;
  }
  return out.empty() ? "unknown error" : out;
}

base::Result<std::shared_ptr<const TlsServerState>> makeState(const std::string& certFile, const std::string& keyFile) {
  // Errors left on this thread by earlier OpenSSL calls would otherwise show up in the reasons
  // below.
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  if (ctx == nullptr) return base::fail("TLS: " + opensslReasons());
  // The state owns ctx from here on, so each early return below frees it.
  auto state = std::make_shared<const TlsServerState>(ctx);
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // Encoders publish one stream per connection: nothing to resume.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_TICKET);
  if (SSL_CTX_use_certificate_chain_file(ctx, certFile.c_str()) != 1)
    return base::fail("TLS certificate " + certFile + ": " + opensslReasons());
  if (SSL_CTX_use_PrivateKey_file(ctx, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
    return base::fail("TLS key " + keyFile + ": " + opensslReasons());
  if (SSL_CTX_check_private_key(ctx) != 1)
    return base::fail("TLS key " + keyFile + " does not match the certificate " + certFile);
  return state;
}

}  // namespace

base::Result<std::shared_ptr<TlsServerContext>> TlsServerContext::load(std::string certFile, std::string keyFile) {
  auto state = makeState(certFile, keyFile);
  if (!state) return tl::unexpected(state.error());
  return std::make_shared<TlsServerContext>(std::move(certFile), std::move(keyFile), std::move(*state));
}

base::Status TlsServerContext::reload() {
  auto state = makeState(certFile_, keyFile_);
  if (!state) return tl::unexpected(state.error());
  // The files are read before the lock is taken, so current() waits for no more than a pointer
  // swap.
  std::lock_guard lock(mu_);
  state_ = std::move(*state);
  return base::ok();
}

std::shared_ptr<const TlsServerState> TlsServerContext::current() const {
  std::lock_guard lock(mu_);
  return state_;
}

}  // namespace rtmp
