#pragma once
// The Asio side of TlsSettings; only the dialer includes this.

#include <string>

#include <boost/asio/ssl/context.hpp>

#include "tarnlink/tls_settings.h"

namespace tarnlink {

struct TlsSettings::Impl {
  explicit Impl(std::string name)
      : context(boost::asio::ssl::context::tls_client), serverName(std::move(name)) {}
  // Streams take the context by non-const reference; sessions made from one
  // SSL_CTX on several threads are safe in OpenSSL.
  mutable boost::asio::ssl::context context;
  std::string serverName;
};

}  // namespace tarnlink
