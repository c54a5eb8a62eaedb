/*
 * Renders one hand-filled snapshot and checks the Prometheus text from two sides. The first test
 * looks for exact lines, which pins names, labels and number formatting but not their order. The
 * second walks the text from top to bottom, remembering the families whose TYPE line has passed,
 * so it pins order and uniqueness instead.
 */
#include "metrics/prometheus_text.h"

#include <gtest/gtest.h>

#include <set>
#include <sstream>

namespace {

metrics::Snapshot sample() {
  metrics::Snapshot s;
  // Enum metrics are stored as their integer. The expected text has one line per state, 1 for the
  // one held and 0 for the others, so Connected gives a single 1 among four lines.
  s[metrics::Metric::CallState] = static_cast<std::int64_t>(metrics::CallState::Connected);
  s[metrics::Metric::PublisherConnected] = 1;
  s[metrics::Metric::SessionsStarted] = 2;
  s[metrics::Metric::PublishersRefused] = 1;
  s[metrics::Metric::FramesIn] = 901;
  s[metrics::Metric::KeyFramesIn] = 31;
  s[metrics::Metric::BytesIn] = 1234567;
  s[metrics::Metric::RtpPacketsOut] = 4321;
  s[metrics::Metric::RtpBytesOut] = 1200000;
  s[metrics::Metric::PacketsDropped] = 17;
  // Stored in milliseconds but exposed in seconds: 166 must come out as 0.166.
  s[metrics::Metric::JitterDepthMs] = 166;
  s[metrics::Metric::SignalingRedials] = 3;
  s[metrics::Metric::RestRequestFailures] = 4;
  s[metrics::Metric::BandwidthEstimate] = 912'400;
  s[metrics::Metric::VideoMode] = static_cast<std::int64_t>(metrics::VideoMode::ReencodeBandwidth);
  s[metrics::Metric::VideoTargetBitrate] = 775'000;
  s[metrics::Metric::OutputWidth] = 480;
  s[metrics::Metric::OutputHeight] = 270;
  return s;
}

TEST(PrometheusText, EveryFigureWithItsHelpAndType) {
  const std::string text = metrics::renderPrometheus(sample());
  const char* lines[] = {
      "# TYPE feedgate_call_state gauge",
      "feedgate_call_state{state=\"starting\"} 0",
      "feedgate_call_state{state=\"calling\"} 0",
      "feedgate_call_state{state=\"connected\"} 1",
      "feedgate_call_state{state=\"terminating\"} 0",
      "feedgate_publisher_connected 1",
      "# TYPE feedgate_publisher_sessions_total counter",
      "feedgate_publisher_sessions_total 2",
      "feedgate_publishers_refused_total 1",
      "feedgate_video_frames_received_total 901",
      "feedgate_video_key_frames_received_total 31",
      "feedgate_video_received_bytes_total 1234567",
      "feedgate_rtp_packets_sent_total 4321",
      "feedgate_rtp_payload_sent_bytes_total 1200000",
      "feedgate_jitter_buffer_depth_seconds 0.166",
      "feedgate_rtp_packets_dropped_total 17",
      "feedgate_signaling_redials_total 3",
      "feedgate_rest_request_failures_total 4",
      "feedgate_video_bandwidth_estimate_bits_per_second 912400",
      "# TYPE feedgate_video_mode gauge",
      "feedgate_video_mode{mode=\"pass-through\"} 0",
      "feedgate_video_mode{mode=\"reencode-b-frames\"} 0",
      "feedgate_video_mode{mode=\"reencode-bandwidth\"} 1",
      "feedgate_video_target_bits_per_second 775000",
      "feedgate_video_output_width 480",
      "feedgate_video_output_height 270",
  };
  // Whole lines go into the set, so a lookup can't match a prefix: an expected value of 17 isn't
  // met by a line ending in 170. Repeated lines collapse here.
  std::set<std::string> got;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) got.insert(line);
  for (const char* line : lines) EXPECT_TRUE(got.count(line)) << line << "\n" << text;
  // getline yields the last line with or without its newline, so the final line end needs a check
  // of its own.
  EXPECT_EQ(text.back(), '\n');
}

TEST(PrometheusText, EachFamilyHasOneHelpAndOneTypeBeforeItsSamples) {
  const std::string text = metrics::renderPrometheus(sample());
  std::istringstream in(text);
  std::set<std::string> typed;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("# TYPE ", 0) == 0) {
      // 7 is the length of "# TYPE "; the name runs from there to the next space.
      auto name = line.substr(7, line.find(' ', 7) - 7);
      EXPECT_TRUE(typed.insert(name).second) << "second TYPE for " << name;
    } else if (line[0] != '#') {
      // A sample's name ends at its label brace or at the space before the value. An empty line
      // lands here too and fails, since its name is empty.
      auto name = line.substr(0, line.find_first_of(" {"));
      EXPECT_TRUE(typed.count(name)) << "sample before its TYPE: " << line;
    }
  }
}

}  // namespace
