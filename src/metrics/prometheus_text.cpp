/*
 * Renders a Snapshot by walking kFamilies in order, writing a HELP and a TYPE line per exported
 * family and leaving the sample lines to a switch on Shown. It reads the copy alone, so updates
 * made meanwhile do not alter the text.
 */
#include "metrics/prometheus_text.h"

#include <fmt/format.h>

#include <iterator>

namespace metrics {

std::string renderPrometheus(const Snapshot& s) {
  std::string out;
  out.reserve(2048);
  auto to = std::back_inserter(out);
  for (const Family& f : kFamilies) {
    // Must come before the HELP line, or the header of an unexported family would be written.
    if (f.shown == Shown::NotExported) continue;
    fmt::format_to(to, "# HELP {} {}\n# TYPE {} {}\n", f.name, f.help, f.name,
                   f.type == Type::Counter ? "counter" : "gauge");
    const std::int64_t v = s[f.metric];
    switch (f.shown) {
      case Shown::Plain:
        fmt::format_to(to, "{} {}\n", f.name, v);
        break;
      case Shown::MillisecondsAsSeconds:
        fmt::format_to(to, "{} {:.3f}\n", f.name, static_cast<double>(v) / 1000.0);
        break;
      case Shown::CallStateLabels:
        // Compares the stored integer with each name's index, so at most one sample is 1.
        for (std::size_t i = 0; i < kCallStateNames.size(); ++i)
          fmt::format_to(to, "{}{{state=\"{}\"}} {}\n", f.name, kCallStateNames[i], v == static_cast<std::int64_t>(i) ? 1 : 0);
        break;
      case Shown::VideoModeLabels:
        for (std::size_t i = 0; i < kVideoModeNames.size(); ++i)
          fmt::format_to(to, "{}{{mode=\"{}\"}} {}\n", f.name, kVideoModeNames[i], v == static_cast<std::int64_t>(i) ? 1 : 0);
        break;
      case Shown::NotExported:
        break;
    }
  }
  return out;
}

}  // namespace metrics
