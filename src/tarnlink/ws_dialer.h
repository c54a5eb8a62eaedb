#pragma once
// Opens WebSocket client connections (ws and wss) and runs their I/O on one
// thread of its own.

#include <chrono>
#include <memory>
#include <string>

#include "base/cancel.h"
#include "base/result.h"
#include "base/url.h"
#include "tarnlink/tls_settings.h"
#include "tarnlink/ws_connection.h"

namespace tarnlink {

class WsDialer {
 public:
  struct Options {
    // Trust and server name for wss; null: the system trust store and the URL's host.
    std::shared_ptr<const TlsSettings> tls;
    // Value of the "Authorization" header; empty: no such header.
    std::string authorization;
    // A text or ping write that has not completed by then drops the
    // connection (a peer that stops reading must not hold the writer).
    std::chrono::steady_clock::duration writeLimit = std::chrono::seconds(4);
  };

  explicit WsDialer(Options options);  // starts the I/O thread
  ~WsDialer();                         // shutdown()
  WsDialer(const WsDialer&) = delete;
  WsDialer& operator=(const WsDialer&) = delete;

  // One dial attempt: name resolution, TCP connect, TLS handshake (wss) and
  // the upgrade, all within the token's deadline; a cancelled token aborts it.
  base::Result<std::shared_ptr<WsConnection>> dial(const base::Url& url, const base::CancelToken& token);

  // Runs the I/O thread's outstanding work to its end and joins the thread.
  // Call once no operation is in progress any more; dial fails afterwards.
  void shutdown();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tarnlink
