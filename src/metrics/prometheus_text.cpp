/*
 * Renders one Snapshot as Prometheus text by appending family after family to a single string.
 * Each family is a HELP and a TYPE line followed by its samples; metric() writes a family with one
 * sample, while the call state writes its own four. The result depends on the snapshot alone.
 */
#include "metrics/prometheus_text.h"

#include <fmt/format.h>

#include <iterator>

namespace metrics {

namespace {

// Call it once per name, ahead of that name's samples. The help text goes out unescaped, so it
// must hold no newline or backslash.
void family(std::string& out, const char* name, const char* type, const char* help) {
  fmt::format_to(std::back_inserter(out), "# HELP {} {}\n# TYPE {} {}\n", name, help, name, type);
}

// V may be a number or text that is already formatted, as the jitter depth is.
template <typename V>
void metric(std::string& out, const char* name, const char* type, const char* help, V value) {
  family(out, name, type, help);
  fmt::format_to(std::back_inserter(out), "{} {}\n", name, value);
}

}  // namespace

std::string renderPrometheus(const Snapshot& s) {
  std::string out;
  // Only saves regrowth; the text may get longer.
  out.reserve(2048);
  family(out, "feedgate_call_state", "gauge",
         "The call's state: 1 for the current one of starting, calling, connected, terminating.");
  // Indexed by the numeric value of CallState, so the order here must follow the enum. Connected
  // (2) yields the values 0, 0, 1, 0.
  const char* states[] = {"starting", "calling", "connected", "terminating"};
  for (int i = 0; i < 4; ++i)
    fmt::format_to(std::back_inserter(out), "feedgate_call_state{{state=\"{}\"}} {}\n", states[i],
                   static_cast<int>(s.callState) == i ? 1 : 0);
  metric(out, "feedgate_publisher_connected", "gauge", "Whether an RTMP publisher is being served (0 or 1).",
         s.publisherConnected ? 1 : 0);
  metric(out, "feedgate_publisher_sessions_total", "counter", "RTMP publisher sessions started.",
         s.sessionsStarted);
  metric(out, "feedgate_publishers_refused_total", "counter", "RTMP publishers refused for a wrong stream key.",
         s.publishersRefused);
  metric(out, "feedgate_video_frames_received_total", "counter", "H.264 access units received from publishers.",
         s.framesIn);
  metric(out, "feedgate_video_key_frames_received_total", "counter", "H.264 key frames received from publishers.",
         s.keyFramesIn);
  metric(out, "feedgate_video_received_bytes_total", "counter", "H.264 access-unit bytes received from publishers.",
         s.bytesIn);
  metric(out, "feedgate_rtp_packets_sent_total", "counter", "RTP packets written to the meeting's video track.",
         s.rtpPacketsOut);
  metric(out, "feedgate_rtp_payload_sent_bytes_total", "counter",
         "RTP payload bytes written to the meeting's video track.", s.rtpBytesOut);
  // Prometheus uses base units, hence seconds: 250 ms is written as 0.250.
  metric(out, "feedgate_jitter_buffer_depth_seconds", "gauge",
         "RTP time held in the jitter buffer, oldest to newest packet.",
         fmt::format("{:.3f}", static_cast<double>(s.jitterDepthMs) / 1000.0));
  metric(out, "feedgate_rtp_packets_dropped_total", "counter",
         "RTP packets the jitter buffer dropped unsent, video and audio (over its bound, or held when a "
         "publisher left).",
         s.packetsDropped);
  metric(out, "feedgate_signaling_redials_total", "counter",
         "Signaling connection attempts after the first.", s.signalingRedials);
  metric(out, "feedgate_rest_request_failures_total", "counter",
         "Platform REST requests that failed or were refused.", s.restRequestFailures);
  return out;
}

}  // namespace metrics
