#include "rtmp/listener.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "base/log.h"
#include "base/url.h"
#include "rtmp/listen_address.h"
#include "rtmp/tls_transport.h"
#include "rtmp/server_conn.h"
#include "rtmp/tcp_transport.h"

namespace rtmp {

namespace {

constexpr int kBacklog = 16;
constexpr int kAcceptRetryMs = 1000;

class FileDescriptor {
 public:
  FileDescriptor() = default;
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(FileDescriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  FileDescriptor& operator=(FileDescriptor&& o) noexcept {
    reset(std::exchange(o.fd_, -1));
    return *this;
  }
  ~FileDescriptor() { reset(); }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

// The socket, or the system's reason why there is none.
base::Result<FileDescriptor> listenOn(const rtmp::ListenAddress& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string port = hp.port.empty() ? "0" : hp.port;
  if (int rc = ::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::fail(rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  int lastError = EADDRNOTAVAIL;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so a connection reset between poll and accept cannot
    // leave the thread stuck in accept where stop() cannot reach it.
    FileDescriptor fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol));
    if (!fd) {
      lastError = errno;
      continue;
    }
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd.get(), kBacklog) == 0) return fd;
    lastError = errno;
  }
  return base::fail(std::strerror(lastError));
}

// A peer that vanished without a FIN (a dead network) is noticed within
// about 25 s even while nothing is being sent to it.
constexpr int kKeepaliveIdleS = 10;
constexpr int kKeepaliveIntervalS = 5;
constexpr int kKeepaliveProbes = 3;

void enableKeepalive(int fd) {
  int one = 1, idle = kKeepaliveIdleS, interval = kKeepaliveIntervalS, probes = kKeepaliveProbes;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
}

// The peer's address without its port: what the per-address share counts.
std::string peerAddress(const sockaddr_storage& addr) {
  char text[INET6_ADDRSTRLEN] = "";
  if (addr.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&addr)->sin_addr, text, sizeof text);
  else if (addr.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&addr)->sin6_addr, text, sizeof text);
  return text;
}

int boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

// Connections are prepared (handshake and command exchange) side by side,
// each on its own thread under its own deadline, so clients that connect and
// then stall cannot hold ingest up for the publisher behind them. Sessions
// still run one at a time on the listener thread, and nothing new is
// accepted while one runs: a second publisher waits in the accept queue.
class Listener final : public RtmpListener {
 public:
  Listener() = default;
  Listener(FileDescriptor socket, ListenerHooks hooks)
      : socket_(std::move(socket)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        prepared_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        hooks_(std::move(hooks)),
        port_(boundPort(socket_.get())),
        backoff_(hooks_.refusalBackoff) {
    thread_ = std::thread([this] { run(); });
  }
  ~Listener() override { stop(); }

  bool listening() const override { return static_cast<bool>(socket_); }
  int port() const override { return port_; }

  void stop() override {
    if (!thread_.joinable()) return;
    stopping_ = true;
    signal(wake_);
    {
      std::lock_guard lock(mu_);
      if (current_ != nullptr) current_->interrupt();
      interruptPreparationsLocked();
    }
    thread_.join();
    socket_.reset();
  }

 private:
  struct Preparation {
    std::unique_ptr<rtmp::ServerConn> conn;
    std::thread thread;
    std::string peer;
    bool done = false;       // guarded by mu_
    bool evicted = false;    // guarded by mu_: interrupted to make room, no longer counted
    bool prepared = false;   // guarded by mu_: its handshake and commands are done
    bool refusing = false;   // guarded by mu_: refused, waiting for its answer
    bool answerNow = false;  // guarded by mu_: its wait was cut short to make room, no longer counted
  };

  // Preparations and delayed refusals have places of their own: a refused
  // connection waiting for its answer does not take the place of one that
  // may still be the right publisher.
  enum class Group { Preparing, Refusing, None };

  // One prepared and not yet refused is being admitted or refused: for that
  // moment it is in neither group, so a busy machine that delays its
  // refusal cannot have it interrupted as a preparation.
  static Group groupOf(const Preparation& p) {
    if (p.done || p.evicted || p.answerNow) return Group::None;
    if (p.refusing) return Group::Refusing;
    return p.prepared ? Group::None : Group::Preparing;
  }

  enum class Wake { Stop, Accept, Prepared, Timeout, Failed };

  static void signal(const FileDescriptor& fd) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(fd.get(), &one, sizeof one);
  }

  static void drain(const FileDescriptor& fd) {
    std::uint64_t count = 0;
    [[maybe_unused]] auto n = ::read(fd.get(), &count, sizeof count);
  }

  // Waits for stop, a finished preparation or (when `accepting`) the
  // listening socket, at most timeoutMs (-1: no bound).
  Wake waitFor(bool accepting, int timeoutMs) {
    for (;;) {
      pollfd fds[3] = {{wake_.get(), POLLIN, 0}, {prepared_.get(), POLLIN, 0}, {socket_.get(), POLLIN, 0}};
      int rc = ::poll(fds, accepting ? 3 : 2, timeoutMs);
      if (stopping_ || (rc > 0 && fds[0].revents)) return Wake::Stop;
      if (rc < 0) {
        if (errno == EINTR) continue;
        return Wake::Failed;
      }
      if (rc == 0) return Wake::Timeout;
      return fds[1].revents ? Wake::Prepared : Wake::Accept;
    }
  }

  void run() {
    if (hooks_.onListening) hooks_.onListening();
    for (;;) {
      if (std::unique_ptr<rtmp::ServerConn> conn = takePrepared()) {
        serve(*conn);
        continue;
      }
      // Accepting goes on at the cap: a new connection may take the place of
      // a flooding address's oldest one.
      Wake w = waitFor(true, -1);
      if (w == Wake::Stop) break;
      if (w == Wake::Prepared) {
        drain(prepared_);
        continue;
      }
      sockaddr_storage from{};
      socklen_t fromLen = sizeof from;
      int fd = w == Wake::Accept
                   ? ::accept4(socket_.get(), reinterpret_cast<sockaddr*>(&from), &fromLen, SOCK_CLOEXEC)
                   : -1;
      if (fd < 0) {
        if (w == Wake::Accept && (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED)) continue;
        // Finished preparations are served once the pause is over.
        if (waitFor(false, kAcceptRetryMs) == Wake::Stop) break;
        continue;
      }
      base::log::println("New Client connected");
      startPreparing(fd, peerAddress(from));
    }
    endPreparations();
  }

  // Finds room in `group` for one more from `peer`: the one it replaces,
  // if one must go, gives way (a preparation is interrupted, a delayed
  // refusal answered at once). False: no room.
  bool makeRoomLocked(const std::string& peer, Group group) {
    const bool preparing = group == Group::Preparing;
    const std::size_t perAddress = preparing ? kMaxPreparingPerAddress : kMaxDelayedRefusals;
    const std::size_t cap = preparing ? kMaxPreparingConnections : kMaxDelayedRefusals;
    std::map<std::string, std::size_t> perPeer;
    std::size_t total = 0;
    for (const auto& p : preparing_) {
      if (groupOf(p) != group) continue;
      ++perPeer[p.peer];
      ++total;
    }
    const std::size_t mine = perPeer[peer];
    std::string victimPeer;
    if (mine >= perAddress) {
      victimPeer = peer;
    } else if (total >= cap) {
      // The busiest address gives way, the oldest of its busiest on a tie.
      std::size_t busiest = 0;
      for (const auto& p : preparing_) {
        if (groupOf(p) != group) continue;
        if (perPeer[p.peer] > busiest) {
          busiest = perPeer[p.peer];
          victimPeer = p.peer;
        }
      }
      if (busiest <= mine) return false;
    } else {
      return true;
    }
    for (auto& p : preparing_) {  // oldest first
      if (groupOf(p) != group || p.peer != victimPeer) continue;
      if (preparing) {
        p.evicted = true;
        p.conn->interrupt();
      } else {
        p.answerNow = true;
        refusalDue_.notify_all();
      }
      return true;
    }
    return true;
  }

  // Those finished have handed their connection on already. Delayed
  // refusals stop waiting (stopping_ is set).
  void interruptPreparationsLocked() {
    for (auto& p : preparing_) {
      if (!p.done) p.conn->interrupt();
    }
    refusalDue_.notify_all();
  }

  // Joins the threads of finished preparations.
  void reapLocked() {
    for (auto it = preparing_.begin(); it != preparing_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();  // it does nothing more once done is set
      it = preparing_.erase(it);
    }
  }

  std::unique_ptr<rtmp::ServerConn> takePrepared() {
    std::lock_guard lock(mu_);
    reapLocked();
    if (ready_.empty()) return nullptr;
    std::unique_ptr<rtmp::ServerConn> conn = std::move(ready_.front());
    ready_.pop_front();
    return conn;
  }

  void startPreparing(int fd, std::string peer) {
    auto deadline = base::Clock::now() + hooks_.prepareDeadline;
    std::lock_guard lock(mu_);
    reapLocked();
    if (!makeRoomLocked(peer, Group::Preparing)) {
      ::close(fd);
      return;
    }
    enableKeepalive(fd);
    Preparation& p = preparing_.emplace_back();
    p.peer = std::move(peer);
    std::unique_ptr<Transport> transport = std::make_unique<rtmp::TcpTransport>(fd);
    if (hooks_.tls)
      transport = std::make_unique<TlsTransport>(std::move(transport), hooks_.tls->current(), hooks_.onTlsFailure);
    p.conn = std::make_unique<rtmp::ServerConn>(std::move(transport), hooks_.silenceLimit);
    if (stopping_) p.conn->interrupt();
    p.thread = std::thread([this, &p, deadline] { prepare(p, deadline); });
  }

  // On the preparation's own thread. A failed handshake or command exchange
  // closes the connection; it is not worth a log line.
  void prepare(Preparation& p, base::TimePoint deadline) {
    bool ok = static_cast<bool>(p.conn->prepare(deadline));
    if (ok) {
      std::lock_guard lock(mu_);
      p.prepared = true;
    }
    if (!ok) {
      p.conn->close();
    } else if (!admitted(p.conn->stream())) {
      awaitRefusal(p);
      p.conn->refusePublish();
      ok = false;
    }
    std::lock_guard lock(mu_);
    if (ok) ready_.push_back(std::move(p.conn));
    p.done = true;
    signal(prepared_);
  }

  // A refused publisher waits for its answer, the longer the more often its
  // address was refused lately, so guessing keys is slow. It waits among the
  // delayed refusals, not the preparations: a flood of wrong keys from one
  // address never takes the place of the right publisher from that address.
  // With no room there (a flood past kMaxDelayedRefusals), it is answered
  // at once.
  void awaitRefusal(Preparation& p) {
    std::unique_lock lock(mu_);
    const base::TimePoint now = base::Clock::now();
    const base::TimePoint due = now + backoff_.refused(p.peer, now);
    if (p.evicted || stopping_ || !makeRoomLocked(p.peer, Group::Refusing)) return;
    p.refusing = true;
    refusalDue_.wait_until(lock, due, [&] { return p.answerNow || stopping_; });
  }

  bool admitted(const StreamInfo& stream) const {
    return stream.role != StreamInfo::Role::Publisher || !hooks_.admitPublisher ||
           hooks_.admitPublisher(stream);
  }

  void serve(rtmp::ServerConn& conn) {
    {
      std::lock_guard lock(mu_);
      current_ = &conn;
    }
    if (stopping_) conn.interrupt();
    if (hooks_.session) hooks_.session(conn);
    conn.close();
    std::lock_guard lock(mu_);
    current_ = nullptr;
  }

  // On stop: ends the preparations still running and closes the prepared
  // connections nobody will serve.
  void endPreparations() {
    std::list<Preparation> running;
    {
      std::lock_guard lock(mu_);
      interruptPreparationsLocked();
      running.splice(running.end(), preparing_);
    }
    for (auto& p : running) p.thread.join();
    std::lock_guard lock(mu_);
    for (auto& conn : ready_) conn->close();
    ready_.clear();
  }

  FileDescriptor socket_;
  FileDescriptor wake_;
  FileDescriptor prepared_;  // eventfd: a preparation finished
  ListenerHooks hooks_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  std::condition_variable refusalDue_;                     // a delayed refusal is to be answered now
  RefusalBackoff backoff_;                                 // guarded by mu_
  rtmp::ServerConn* current_ = nullptr;                    // guarded by mu_
  std::list<Preparation> preparing_;                       // guarded by mu_
  std::deque<std::unique_ptr<rtmp::ServerConn>> ready_;   // guarded by mu_, in the order they finished
  std::thread thread_;
};

}  // namespace

ListenSocket& ListenSocket::operator=(ListenSocket&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

ListenSocket::~ListenSocket() {
  if (fd_ >= 0) ::close(fd_);
}

int ListenSocket::port() const { return fd_ >= 0 ? boundPort(fd_) : 0; }

base::Result<ListenSocket> bindRtmpListener(const ListenAddress& address) {
  auto socket = listenOn(address);
  if (!socket) {
    // Say which port was tried when the URL itself does not.
    const std::string shown = base::redactedUrl(address.url);
    std::string where = address.portGiven || address.port.empty() ? shown : shown + " (port " + address.port + ")";
    return base::fail(where + ": " + socket.error().message());
  }
  return ListenSocket(socket->release());
}

base::Result<ListenSocket> bindRtmpListener(const std::string& listenAddr) {
  auto address = rtmp::parseListenAddress(listenAddr);
  if (!address) return base::fail("invalid listen address " + base::redactedUrl(listenAddr));
  return bindRtmpListener(*address);
}

std::unique_ptr<RtmpListener> startRtmpListener(ListenSocket socket, const std::string& listenAddr,
                                                ListenerHooks hooks) {
  if (!socket) return std::make_unique<Listener>();
  base::log::println("RTMP server listening: ", base::redactedUrl(listenAddr));
  return std::make_unique<Listener>(FileDescriptor(socket.release()), std::move(hooks));
}

std::unique_ptr<RtmpListener> startRtmpListener(const std::string& listenAddr, ListenerHooks hooks) {
  auto socket = bindRtmpListener(listenAddr);
  if (!socket) {
    base::log::println("RTMP server not started:", socket.error());
    return std::make_unique<Listener>();
  }
  return startRtmpListener(std::move(*socket), listenAddr, std::move(hooks));
}

}  // namespace rtmp
