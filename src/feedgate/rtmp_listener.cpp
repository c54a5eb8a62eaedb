/*
 * Accepts publisher connections on one TCP socket and serves them one after another on a single
 * thread, handing each to the session hook once prepare() succeeds. startRtmpListener opens the
 * socket and builds the Listener, whose thread loops between waiting, accepting and serving. To
 * stop it, another thread sets a flag, signals an eventfd and interrupts the current connection,
 * which together end whichever wait the loop is in, then joins it.
 */
#include "feedgate/rtmp_listener.h"

#include <netdb.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "rtmp/listen_address.h"
#include "rtmp/server_conn.h"
#include "rtmp/tcp_transport.h"

namespace feedgate {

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
  explicit operator bool() const { return fd_ >= 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_ = -1;
};

FileDescriptor listenOn(const rtmp::HostPort& hp) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  // Port 0 lets the kernel choose a free port, which boundPort() then reads back. With AI_PASSIVE
  // a null host means the wildcard address.
  std::string port = hp.port.empty() ? "0" : hp.port;
  if (::getaddrinfo(hp.host.empty() ? nullptr : hp.host.c_str(), port.c_str(), &hints, &res) != 0) return {};
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    FileDescriptor fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
    if (!fd) continue;
    int one = 1;
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd.get(), ai->ai_addr, ai->ai_addrlen) == 0 && ::listen(fd.get(), kBacklog) == 0) return fd;
  }
  return {};
}

int boundPort(int fd) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

class Listener final : public RtmpListener {
 public:
  Listener() = default;
  // Members initialise in declaration order, so port_ is read from socket_ after the move. The
  // thread starts last, when everything run() uses exists.
  Listener(FileDescriptor socket, ListenerHooks hooks)
      : socket_(std::move(socket)),
        wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        hooks_(std::move(hooks)),
        port_(boundPort(socket_.get())) {
    thread_ = std::thread([this] { run(); });
  }
  ~Listener() override { stop(); }

  bool listening() const override { return static_cast<bool>(socket_); }
  int port() const override { return port_; }

  // Idempotent, since the thread is joinable only until the first join. Must not be called from a
  // hook: those run on the thread joined here.
  void stop() override {
    if (!thread_.joinable()) return;
    stopping_ = true;
    std::uint64_t one = 1;
    // Nothing reads the eventfd, so it stays readable and ends later waits too, not just the one
    // in progress.
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    {
      std::lock_guard lock(mu_);
      if (current_ != nullptr) current_->interrupt();
    }
    thread_.join();
    socket_.reset();
  }

 private:
  // Waits for the listening socket (or, with listenFd -1, only for the wake
  // event or the timeout); false once stop() was called.
  bool waitReadable(int listenFd, int timeoutMs) {
    for (;;) {
      pollfd fds[2] = {{wake_.get(), POLLIN, 0}, {listenFd, POLLIN, 0}};
      int rc = ::poll(fds, listenFd >= 0 ? 2 : 1, timeoutMs);
      if (stopping_ || (rc > 0 && fds[0].revents)) return false;
      if (rc < 0 && errno == EINTR) continue;
      return true;
    }
  }

  void run() {
    if (hooks_.onListening) hooks_.onListening();
    while (waitReadable(socket_.get(), -1)) {
      int fd = ::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EAGAIN || errno == EINTR || errno == ECONNABORTED) continue;
        // Errors such as EMFILE leave the connection pending, so polling the socket again would
        // return at once and spin. Only the wake event is watched, for up to a second.
        if (!waitReadable(-1, kAcceptRetryMs)) return;
        continue;
      }
      base::log::Println("New Client connected");
      serve(fd);
    }
  }

  void serve(int fd) {
    rtmp::ServerConn conn(std::make_unique<rtmp::TcpTransport>(fd));
    {
      std::lock_guard lock(mu_);
      current_ = &conn;
    }
    // Pairs with stop(), which sets the flag before it looks at current_: either it finds this
    // connection there, or the flag is already visible here. Without this check, a stop between
    // accept and registration would interrupt nothing.
    if (stopping_) conn.interrupt();
    // A failed handshake or command exchange closes the connection; it is
    // not worth a log line.
    if (conn.prepare(base::Clock::now() + hooks_.prepareDeadline)) {
      if (hooks_.session) hooks_.session(conn);
    }
    conn.close();
    // Cleared under the lock before conn is destroyed at the end of the scope, so stop() cannot
    // reach a dead connection.
    std::lock_guard lock(mu_);
    current_ = nullptr;
  }

  FileDescriptor socket_;
  FileDescriptor wake_;
  ListenerHooks hooks_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mu_;
  rtmp::ServerConn* current_ = nullptr;  // guarded by mu_
  std::thread thread_;
};

}  // namespace

std::unique_ptr<RtmpListener> startRtmpListener(const std::string& listenAddr, ListenerHooks hooks) {
  auto hp = rtmp::listenHostPort(listenAddr);
  if (!hp) {
    base::log::Println("RTMP server not started: invalid listen address", listenAddr);
    return std::make_unique<Listener>();
  }
  FileDescriptor socket = listenOn(*hp);
  // This listener has no thread: listening() is false, port() is 0 and the hooks are never called.
  if (!socket) return std::make_unique<Listener>();
  base::log::Println("RTMP server listening: ", listenAddr);
  return std::make_unique<Listener>(std::move(socket), std::move(hooks));
}

}  // namespace feedgate
