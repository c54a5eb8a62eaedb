#pragma once
// TarnLink: the self-redialling WebSocket link to the platform's signaling
// endpoint. A receiver task dials and reads, a sender task writes queued
// texts and keepalive pings; three queues of capacity 1 separate them from
// the link's user.

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/url.h"
#include "base/warning_limiter.h"
#include "tarnlink/tarn_messages.h"
#include "tarnlink/tls_settings.h"

namespace tarnlink {

class WsConnection;
class WsDialer;

// The link's intervals; tests shorten them.
struct LinkTimings {
  base::Clock::duration dialTimeout = std::chrono::seconds(8);  // limit of one dial attempt
  base::Clock::duration retryPause = std::chrono::seconds(2);   // after a failed dial
  base::Clock::duration keepalive = std::chrono::seconds(3);    // ping after this long without a send
  // A write (text or ping) still unfinished after this drops the connection,
  // which is then dialled again as after a broken read.
  base::Clock::duration writeTimeout = std::chrono::seconds(4);
};

class TarnLink {
 public:
  using ReceiveQueue = base::Channel<std::unique_ptr<MsgInterface>>;

  // Decoded received messages, in arrival order.
  ReceiveQueue& rcvCh() { return rcvCh_; }
  // One entry per dial attempt (true: connected). Only the first status is
  // sure to be kept until it is read; later ones are dropped while an
  // earlier one is unread.
  base::Channel<bool>& connectStatusCh() { return connectStatusCh_; }

  // Writes the message as JSON and queues it for the sender task, waiting
  // while the queue is full. "Not running" once stop has begun.
  base::Status sendMsg(const MsgInterface& msg);
  // The same, giving up with "timeout" when `token` fires before the text
  // could be queued.
  base::Status sendMsg(const MsgInterface& msg, const base::CancelToken& token);

  // Ends both tasks and closes the queues. A second call does nothing.
  void stop();

  // Writes the counts of unreadable messages not yet summarised (stop does
  // too), for an exit that will not reach stop. Any thread.
  void flushWarnings() { readWarnings_.flush(); }

  ~TarnLink();  // stop()
  TarnLink(const TarnLink&) = delete;
  TarnLink& operator=(const TarnLink&) = delete;

  // Public for make_unique only: Key cannot be named outside the class.
  class Key {
    friend base::Result<std::unique_ptr<TarnLink>> newTarnLink(std::string_view, std::string,
                                                               std::shared_ptr<const TlsSettings>,
                                                               std::shared_ptr<base::Logger>, LinkTimings,
                                                               std::function<void()>);
    Key() = default;
  };
  TarnLink(Key, base::Url url, std::string authToken, std::shared_ptr<const TlsSettings> tls,
           std::shared_ptr<base::Logger> logger, LinkTimings timings, std::function<void()> onRedial);

 private:
  friend base::Result<std::unique_ptr<TarnLink>> newTarnLink(std::string_view, std::string,
                                                             std::shared_ptr<const TlsSettings>,
                                                             std::shared_ptr<base::Logger>, LinkTimings,
                                                               std::function<void()>);

  base::Result<std::shared_ptr<WsConnection>> connect(const base::CancelToken& token);
  void start(base::CancelToken token);
  void sender();
  void receiverLoop(const base::CancelToken& token);
  void readMessages(WsConnection& conn, const base::CancelToken& token);
  void senderLoop();
  void publishStatus(bool connected);
  std::shared_ptr<WsConnection> currentConnection();

  const base::Url wsURL_;
  std::unique_ptr<WsDialer> wsDialer_;  // declared early: outlives the connections it made
  std::mutex wsMu_;
  std::shared_ptr<WsConnection> wsClient_;  // guarded by wsMu_
  std::atomic<bool> run_{true};
  ReceiveQueue rcvCh_{1};
  base::Channel<std::string> sendCh_{1};
  base::Channel<bool> connectStatusCh_{1};
  base::CancelToken receiverCtx_;
  const std::string authToken_;
  const std::shared_ptr<base::Logger> logger_;
  // What the platform sends is read in a loop: its unreadable messages are
  // warned about a few at a time, then counted.
  base::WarningLimiter readWarnings_{logger_};
  const LinkTimings timings_;
  const std::function<void()> onRedial_;  // before each dial attempt after the first
  std::thread receiver_;
  std::thread sender_;
  std::mutex stopMu_;
  bool stopped_ = false;  // guarded by stopMu_
};

// Parses the endpoint (a parse error is returned and nothing is started),
// starts the receiver task, which dials at once, and the sender task.
// `tls` null: the system trust store; `logger` null: silentLogger().
base::Result<std::unique_ptr<TarnLink>> newTarnLink(std::string_view endpoint, std::string token,
                                                    std::shared_ptr<const TlsSettings> tls,
                                                    std::shared_ptr<base::Logger> logger,
                                                    LinkTimings timings = {},
                                                    std::function<void()> onRedial = {});

}  // namespace tarnlink
