#pragma once
// The metrics endpoint: HTTP on its own thread, "/metrics" in the Prometheus
// text format and "/healthz" as a liveness answer. Boost.Beast stays inside.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "base/result.h"
#include "metrics/counters.h"

namespace metrics {

// A Prometheus server or two and a liveness probe keep one connection each;
// past this many, the connection that has waited longest for a request is
// closed to make room, so a flood of connections cannot shut them out.
inline constexpr std::size_t kMaxConnections = 32;
// From the end of the previous response (or the connection) to the end of
// the next: slow, silent and non-reading clients are let go after it.
inline constexpr std::chrono::milliseconds kRequestTime{10'000};
// Accepting fails when the process is out of descriptors; retrying at once
// only spins, so with no connection of ours to close it rests this long.
inline constexpr std::chrono::milliseconds kAcceptBackoff{100};

struct MetricsOptions {
  std::size_t maxConnections = kMaxConnections;  // at least 1
  std::chrono::milliseconds requestTime = kRequestTime;
  std::chrono::milliseconds acceptBackoff = kAcceptBackoff;
};

class MetricsServer {
 public:
  // Listens on "HOST:PORT" (an IPv6 host in brackets; an empty host: all
  // interfaces; port 0: any free port) and serves until destroyed. Fails
  // with the reason when the address is malformed or cannot be bound.
  static base::Result<std::unique_ptr<MetricsServer>> start(const std::string& hostPort,
                                                            std::shared_ptr<const Counters> counters,
                                                            MetricsOptions options = {});
  ~MetricsServer();  // closes the socket and joins the thread
  MetricsServer(const MetricsServer&) = delete;
  MetricsServer& operator=(const MetricsServer&) = delete;

  int port() const;

  struct Impl;

 private:
  explicit MetricsServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace metrics
