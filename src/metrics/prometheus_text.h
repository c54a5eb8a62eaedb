#pragma once
// The figures in the Prometheus text exposition format (version 0.0.4).

#include <string>

#include "metrics/counters.h"

namespace metrics {

inline constexpr const char* kPrometheusContentType = "text/plain; version=0.0.4; charset=utf-8";

std::string renderPrometheus(const Snapshot& s);

}  // namespace metrics
