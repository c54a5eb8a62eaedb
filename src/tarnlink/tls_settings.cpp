/*
 * Builds the TLS client contexts behind TlsSettings: both factories take a context from makeImpl,
 * load one source of trusted CAs into it, and only then wrap it as a shared const object.
 */
#include "tarnlink/tls_settings.h"

#include <openssl/ssl.h>

#include "tarnlink/tls_settings_impl.h"

namespace tarnlink {

namespace {

base::Result<std::unique_ptr<TlsSettings::Impl>> makeImpl(std::string serverName) {
  // Asio's context constructor and set_verify_mode throw on failure; the catch turns that into the
  // Result both factories check.
  try {
    auto impl = std::make_unique<TlsSettings::Impl>(std::move(serverName));
    // Only a floor: TLS 1.1 is refused, 1.3 can still be negotiated.
    SSL_CTX_set_min_proto_version(impl->context.native_handle(), TLS1_2_VERSION);
    impl->context.set_verify_mode(boost::asio::ssl::verify_peer);
    return impl;
  } catch (const std::exception& e) {
    return base::failf("tls: %s", e.what());
  }
}

}  // namespace

TlsSettings::TlsSettings(Key, std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsSettings::~TlsSettings() = default;

const std::string& TlsSettings::serverName() const { return impl_->serverName; }

base::Result<std::shared_ptr<const TlsSettings>> TlsSettings::fromPem(std::string_view caPem,
                                                                      std::string serverName) {
  auto impl = makeImpl(std::move(serverName));
  if (!impl) return tl::unexpected(impl.error());
  // The new context holds no CAs yet, so those in caPem become the only ones.
  boost::system::error_code ec;
  (*impl)->context.add_certificate_authority(boost::asio::buffer(caPem.data(), caPem.size()), ec);
  if (ec) return base::failf("tls: cannot load CA certificates: %s", ec.message());
  return std::make_shared<const TlsSettings>(Key(), std::move(*impl));
}

base::Result<std::shared_ptr<const TlsSettings>> TlsSettings::systemDefault() {
  auto impl = makeImpl("");
  if (!impl) return tl::unexpected(impl.error());
  boost::system::error_code ec;
  (*impl)->context.set_default_verify_paths(ec);
  // The dialer keeps only a successful result, so its next wss dial without settings tries again.
  if (ec) return base::failf("tls: cannot load the system trust store: %s", ec.message());
  return std::make_shared<const TlsSettings>(Key(), std::move(*impl));
}

}  // namespace tarnlink
