#pragma once
// The RTMP listener: one TCP listening socket and the accept loop on its own
// thread, serving one publisher at a time. Nothing is accepted while a
// publisher is served.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"
#include "rtmp/command_exchange.h"
#include "rtmp/listen_address.h"
#include "rtmp/packet_reader.h"
#include "rtmp/refusal_backoff.h"
#include "rtmp/server_conn.h"
#include "rtmp/tls_context.h"

namespace rtmp {

// Connections are prepared (handshake and command exchange) side by side, at
// most this many at once, and at most kMaxPreparingPerAddress of them from
// one address. A flood costs its sender: a new connection from an address at
// its share replaces that address's oldest preparation, and at the cap one
// from an address holding fewer than the busiest address replaces the
// busiest address's oldest; otherwise the new connection is closed. An
// encoder that connects once therefore always finds a place.
inline constexpr std::size_t kMaxPreparingConnections = 64;
inline constexpr std::size_t kMaxPreparingPerAddress = 8;

// A refused publisher gets its answer after a delay (RefusalBackoff) and
// waits for it in a place of its own, not among the preparations. At most
// this many wait at once. Past that, one is answered at once, chosen as
// above with a share of this many: the oldest of the new one's address when
// it holds them all, else the busiest address's oldest when that address
// holds more than the new one's, else the new one.
inline constexpr std::size_t kMaxDelayedRefusals = 64;

struct ListenerHooks {
  // After the socket listens, before the first accept (per-listener state is created here).
  std::function<void()> onListening;
  // Called on the listener thread for each prepared publisher; returns when the session ended.
  std::function<void(rtmp::PacketReader&)> session;
  // On the preparing thread, once a connection has published: false refuses
  // it (NetStream.Publish.BadName, then closed) before it is served. Empty:
  // every publisher is served.
  std::function<bool(const StreamInfo&)> admitPublisher;
  // The delay before a refused publisher's answer, growing per address.
  RefusalBackoff::Options refusalBackoff;
  // Bound on handshake plus command exchange; injectable for tests.
  std::chrono::steady_clock::duration prepareDeadline = std::chrono::seconds(15);
  // A session whose publisher sends no complete message for this long ends.
  std::chrono::milliseconds silenceLimit = kMaxSilence;
  // RTMPS: each connection speaks TLS with the context's certificate (the
  // one in force when it connects); null: plain RTMP.
  std::shared_ptr<TlsServerContext> tls;
  // On the preparing thread, why a connection's TLS handshake failed.
  std::function<void(const std::string&)> onTlsFailure;
};

// A TCP socket bound and listening on the address of a listen URL, not yet
// served. Binding it before the platform is contacted lets a bad or busy
// address end the bridge early; an encoder that connects before it is served
// waits in the system's accept queue.
class ListenSocket {
 public:
  ListenSocket() = default;
  explicit ListenSocket(int fd) : fd_(fd) {}
  ListenSocket(ListenSocket&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ListenSocket& operator=(ListenSocket&& o) noexcept;
  ListenSocket(const ListenSocket&) = delete;
  ListenSocket& operator=(const ListenSocket&) = delete;
  ~ListenSocket();

  explicit operator bool() const { return fd_ >= 0; }
  // The bound TCP port, 0 when there is no socket.
  int port() const;
  // Hands the descriptor over; the object is empty afterwards.
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// Listens on the address's TCP address; the string form parses it first
// (rtmp::parseListenAddress).
// The error text follows "RTMP server not started: " in the log: the address
// and the system's reason, e.g. "rtmp://0.0.0.0:1935: Address already in use".
base::Result<ListenSocket> bindRtmpListener(const ListenAddress& address);
base::Result<ListenSocket> bindRtmpListener(const std::string& listenAddr);

class RtmpListener {
 public:
  virtual ~RtmpListener() = default;
  // False when the address did not parse or listening failed.
  virtual bool listening() const = 0;
  // The bound TCP port, 0 when not listening.
  virtual int port() const = 0;
  // Closes the socket, wakes a blocked accept or connection, joins the thread.
  // Idempotent; the destructor calls it.
  virtual void stop() = 0;
};

// Logs "RTMP server listening: " and listenAddr, then runs the accept loop on
// the bound socket on its own thread.
std::unique_ptr<RtmpListener> startRtmpListener(ListenSocket socket, const std::string& listenAddr,
                                                ListenerHooks hooks);

// Binds and starts in one step. When binding fails it logs "RTMP server not
// started: " with the reason and returns a listener that is not listening.
std::unique_ptr<RtmpListener> startRtmpListener(const std::string& listenAddr, ListenerHooks hooks);

}  // namespace rtmp
