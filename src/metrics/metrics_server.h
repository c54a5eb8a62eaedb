#pragma once
// The metrics endpoint: HTTP on its own thread, "/metrics" in the Prometheus
// text format and "/healthz" as a liveness answer. Boost.Beast stays inside.

#include <memory>
#include <string>

#include "base/result.h"
#include "metrics/counters.h"

namespace metrics {

class MetricsServer {
 public:
  // Listens on "HOST:PORT" (an IPv6 host in brackets; an empty host: all
  // interfaces; port 0: any free port) and serves until destroyed. Fails
  // with the reason when the address is malformed or cannot be bound.
  static base::Result<std::unique_ptr<MetricsServer>> start(const std::string& hostPort,
                                                            std::shared_ptr<const Counters> counters);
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
