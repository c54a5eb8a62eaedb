#pragma once
// TLS settings for wss connections, opaque so that Asio and OpenSSL stay out
// of the headers other components include. Without settings a link uses the
// platform's default trust store and checks the certificate against the
// URL's host.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tarnlink {

class TlsSettings {
 public:
  struct Impl;

  // Trusts exactly the PEM certificates in `caPem`. A non-empty `serverName`
  // is the name the server's certificate must carry (and the name sent in
  // SNI) instead of the URL's host.
  static base::Result<std::shared_ptr<const TlsSettings>> fromPem(std::string_view caPem,
                                                                 std::string serverName = "");
  // The platform's default trust store (what a link uses without settings).
  static base::Result<std::shared_ptr<const TlsSettings>> systemDefault();

  // Public for make_shared only: Key cannot be named outside the class.
  struct Key {
   private:
    friend class TlsSettings;
    Key() = default;
  };
  TlsSettings(Key, std::unique_ptr<Impl> impl);
  ~TlsSettings();
  TlsSettings(const TlsSettings&) = delete;
  TlsSettings& operator=(const TlsSettings&) = delete;

  const std::string& serverName() const;
  Impl& impl() const { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnlink
