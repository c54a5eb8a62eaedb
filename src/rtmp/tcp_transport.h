#pragma once
// A Transport over a connected TCP socket. The socket is switched to
// non-blocking mode and every wait goes through poll(), so deadlines and
// interrupt() always end a blocked read or write.

#include <atomic>

#include "rtmp/transport.h"

namespace rtmp {

class TcpTransport final : public Transport {
 public:
  // Takes ownership of `fd`.
  explicit TcpTransport(int fd);
  ~TcpTransport() override;
  TcpTransport(const TcpTransport&) = delete;
  TcpTransport& operator=(const TcpTransport&) = delete;

  base::Result<std::size_t> readSome(std::span<std::uint8_t> out) override;
  base::Status writeAll(std::span<const std::uint8_t> bytes) override;
  void setDeadline(base::TimePoint deadline) override { deadline_ = deadline; }
  void close() override;
  void interrupt() override;

 private:
  // Waits until the socket is ready for `events`, the deadline passes or an
  // interrupt arrives.
  base::Status wait(short events);

  base::Status usable() const;

  int fd_ = -1;  // changed only by the owning thread
  int wakeFd_ = -1;  // eventfd written by interrupt()
  std::atomic<bool> interrupted_{false};
  base::TimePoint deadline_ = base::kNoDeadline;
};

}  // namespace rtmp
