/*
 * Gives blocking-style reads and writes over a non-blocking socket: each call checks usable(),
 * tries the system call, and sleeps in wait() only when the socket would block, then tries again.
 * The owning thread works with fd_ and deadline_, while interrupt() touches just the atomic flag
 * and the eventfd, so it can come from another thread.
 */
#include "rtmp/tcp_transport.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

namespace rtmp {

namespace {
constexpr const char* kClosed = "use of closed network connection";

base::Error sysError(const char* op, int err) { return base::Error(fmt::format("{}: {}", op, std::strerror(err))); }
}  // namespace

TcpTransport::TcpTransport(int fd) : fd_(fd), wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  int flags = ::fcntl(fd_, F_GETFL, 0);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
}

TcpTransport::~TcpTransport() {
  close();
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

void TcpTransport::close() {
  if (fd_ >= 0) {
    ::close(fd_);
    // Makes a second close() a no-op, including the destructor's, and makes usable() fail from
    // here on.
    fd_ = -1;
  }
}

void TcpTransport::interrupt() {
  // Set before the write, so a thread woken by the eventfd already sees it. Nothing drains the
  // eventfd or clears the flag: an interrupt is permanent.
  interrupted_ = true;
  std::uint64_t one = 1;
  if (wakeFd_ >= 0) [[maybe_unused]] auto n = ::write(wakeFd_, &one, sizeof one);
}

base::Status TcpTransport::wait(short events) {
  for (;;) {
    if (interrupted_) return base::fail(kClosed);
    int timeoutMs = -1;
    if (deadline_ != base::kNoDeadline) {
      // Rounded up, so 0.4 ms left waits 1 ms instead of counting as expired.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - base::Clock::now()).count();
      if (left <= 0) return base::fail("i/o timeout");
      // The cap keeps the value within int; a longer wait just goes round the loop again.
      timeoutMs = left > 1'000'000 ? 1'000'000 : static_cast<int>(left);
    }
    pollfd fds[2] = {{fd_, events, 0}, {wakeFd_, POLLIN, 0}};
    int rc = ::poll(fds, wakeFd_ >= 0 ? 2 : 1, timeoutMs);
    if (rc < 0) {
      if (errno == EINTR) continue;
      return tl::unexpected(sysError("poll", errno));
    }
    if (rc == 0) continue;  // the deadline check above decides
    if (fds[1].revents) return base::fail(kClosed);
    // Also true for POLLERR and POLLHUP; the caller's next recv or send then reports the actual
    // outcome.
    if (fds[0].revents) return base::ok();
  }
}

base::Status TcpTransport::usable() const {
  if (fd_ < 0 || interrupted_) return base::fail(kClosed);
  if (deadline_ != base::kNoDeadline && base::Clock::now() >= deadline_) return base::fail("i/o timeout");
  return base::ok();
}

base::Result<std::size_t> TcpTransport::readSome(std::span<std::uint8_t> out) {
  if (auto st = usable(); !st) return tl::unexpected(st.error());
  for (;;) {
    // `out` must not be empty: a zero-length recv returns 0, which reads as end of stream.
    ssize_t n = ::recv(fd_, out.data(), out.size(), 0);
    if (n >= 0) return static_cast<std::size_t>(n);
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(sysError("read", errno));
    if (auto st = wait(POLLIN); !st) return tl::unexpected(st.error());
  }
}

base::Status TcpTransport::writeAll(std::span<const std::uint8_t> bytes) {
  if (auto st = usable(); !st) return st;
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a vanished peer into an EPIPE error instead of a process-killing SIGPIPE.
    // A send may be partial: 600 of 1000 bytes taken leaves 400 for the next round.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      bytes = bytes.subspan(static_cast<std::size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return tl::unexpected(sysError("write", errno));
    if (auto st = wait(POLLOUT); !st) return st;
  }
  return base::ok();
}

}  // namespace rtmp
