#include "tarnlink/tarnlink.h"

#include <fmt/printf.h>

#include "base/url.h"
#include "tarnlink/ws_connection.h"
#include "tarnlink/ws_dialer.h"

namespace tarnlink {

namespace {

constexpr std::string_view kKeepalivePayload = "keepalive";

void logReadFailure(base::WarningLimiter& warnings, const ReadFailure& f) {
  switch (f.kind) {
    case ReadFailureKind::EnvelopeUnreadable: warnings.warn("Failed to unmarshal [%s].\n", f.detail); break;
    case ReadFailureKind::TypeNotRegistered: warnings.warn("Message-type %s not supported.", f.detail); break;
    case ReadFailureKind::BodyUnreadable: warnings.warn("Failed to unmarshal."); break;
  }
}

}  // namespace

base::Result<std::unique_ptr<TarnLink>> newTarnLink(std::string_view endpoint, std::string token,
                                                    std::shared_ptr<const TlsSettings> tls,
                                                    std::shared_ptr<base::Logger> logger, LinkTimings timings,
                                                    std::function<void()> onRedial) {
  auto url = base::Url::parse(endpoint);
  if (!url) return tl::unexpected(url.error());
  if (!logger) logger = base::silentLogger();
  auto link = std::make_unique<TarnLink>(TarnLink::Key(), std::move(*url), std::move(token), std::move(tls),
                                         std::move(logger), timings, std::move(onRedial));
  link->start(link->receiverCtx_);
  link->sender();
  return link;
}

TarnLink::TarnLink(Key, base::Url url, std::string authToken, std::shared_ptr<const TlsSettings> tls,
                   std::shared_ptr<base::Logger> logger, LinkTimings timings, std::function<void()> onRedial)
    : wsURL_(std::move(url)),
      authToken_(std::move(authToken)),
      logger_(std::move(logger)),
      timings_(timings),
      onRedial_(std::move(onRedial)) {
  WsDialer::Options options;
  options.tls = std::move(tls);
  if (!authToken_.empty()) options.authorization = fmt::sprintf("Bearer %s", authToken_);
  options.writeLimit = timings_.writeTimeout;
  wsDialer_ = std::make_unique<WsDialer>(std::move(options));
}

TarnLink::~TarnLink() { stop(); }

void TarnLink::start(base::CancelToken token) {
  receiver_ = std::thread([this, token = std::move(token)] { receiverLoop(token); });
}

void TarnLink::sender() {
  sender_ = std::thread([this] { senderLoop(); });
}

std::shared_ptr<WsConnection> TarnLink::currentConnection() {
  std::lock_guard lk(wsMu_);
  return wsClient_;
}

base::Result<std::shared_ptr<WsConnection>> TarnLink::connect(const base::CancelToken& token) {
  auto attempt = token.withTimeout(timings_.dialTimeout);
  auto conn = wsDialer_->dial(wsURL_, attempt);
  if (!conn) return conn;
  std::lock_guard lk(wsMu_);
  wsClient_ = *conn;
  return conn;
}

void TarnLink::publishStatus(bool connected) {
  // Only start reads this queue, and it needs the first attempt's status:
  // that one always fits (the queue starts empty). Later statuses are
  // offered and dropped while an earlier one is unread, so the receiver
  // never waits here.
  connectStatusCh_.offer(connected);
}

void TarnLink::receiverLoop(const base::CancelToken& token) {
  for (bool first = true; run_; first = false) {
    if (!first && onRedial_) onRedial_();
    auto conn = connect(token);
    if (!conn) {
      logger_->warn("Failed to connect to %s [%s]. Retrying.", base::redactedUrl(wsURL_.text()),
                    conn.error().message());
      publishStatus(false);
      if (run_) token.waitUntil(base::Clock::now() + timings_.retryPause);
      continue;
    }
    publishStatus(true);
    // A connection that stop missed because the dial completed just after
    // it looked is closed by the read: the token has fired by then.
    readMessages(**conn, token);
  }
}

void TarnLink::readMessages(WsConnection& conn, const base::CancelToken& token) {
  for (;;) {
    auto received = conn.read(token);
    if (!received) {
      logger_->warn("read failed with: %s.", received.error().message());
      conn.close();  // abandoned for the next one; a blocked write fails now
      return;
    }
    if (!received->text) continue;
    auto msg = readMsg(received->payload);
    if (!msg) {
      logReadFailure(readWarnings_, msg.error());
      continue;
    }
    readWarnings_.tick();
    // Back-pressure: while the queue is full nothing more is read. Stop
    // cancels the token, which ends this wait.
    if (rcvCh_.push(std::move(*msg), token) != base::WaitResult::Ok) {
      conn.close();
      return;
    }
  }
}

void TarnLink::senderLoop() {
  const base::CancelToken never;
  for (;;) {
    auto next = sendCh_.pop(never, base::Clock::now() + timings_.keepalive);
    // The reader may be waiting for a message that never comes: summaries
    // of what it left out are due by time, and this task wakes regularly.
    readWarnings_.tick();
    if (next.status == base::WaitResult::Timeout) {
      if (auto conn = currentConnection(); conn && !conn->ping(kKeepalivePayload))
        logger_->warn("failed to send ping");
      continue;
    }
    if (next.status != base::WaitResult::Ok) return;  // closed and drained
    if (auto conn = currentConnection(); conn && !conn->writeText(*next.value)) logger_->warn("failed to send.");
  }
}

base::Status TarnLink::sendMsg(const MsgInterface& msg) { return sendMsg(msg, base::CancelToken()); }

base::Status TarnLink::sendMsg(const MsgInterface& msg, const base::CancelToken& token) {
  auto text = writeMsg(msg);
  if (!text) return tl::unexpected(text.error());
  if (!run_) return base::fail("Not running");
  // The queue is closed only by stop, after run_ went false. The sender
  // takes the next text within the write limit, so even a never-firing
  // token waits a bounded time while the connection lives.
  switch (sendCh_.push(std::move(*text), token)) {
    case base::WaitResult::Ok: return base::ok();
    case base::WaitResult::Closed: return base::fail("Not running");
    case base::WaitResult::Cancelled:
    case base::WaitResult::Timeout: break;
  }
  return base::fail("timeout");
}

void TarnLink::stop() {
  std::lock_guard stopLock(stopMu_);
  if (stopped_) return;
  stopped_ = true;
  run_ = false;
  if (auto conn = currentConnection()) conn->close();
  receiverCtx_.cancel();
  if (receiver_.joinable()) receiver_.join();
  readWarnings_.flush();
  rcvCh_.close();
  connectStatusCh_.close();
  sendCh_.close();
  if (sender_.joinable()) sender_.join();
  wsDialer_->shutdown();
}

}  // namespace tarnlink
