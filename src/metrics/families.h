/*
 * Defines the indexes under which the figures are stored and the table that describes them. A
 * Metric is the position of its value in Counters and Snapshot, and also the position of its row
 * in kFamilies, which a static_assert at the end checks at compile time. Call states and video
 * modes are stored as plain integers in the same arrays and double as indexes into their name
 * arrays, so each enum and its names must change together.
 */
#pragma once
// Every figure the bridge keeps, named once: its Prometheus family (name,
// type, help), how its value is shown, and who updates it. The counters, the
// Prometheus text and the statistics lines all read this table; a new metric
// is one row here and one call where its value arises.

#include <array>
#include <cstddef>

namespace metrics {

// The values are array indexes, so they must run from 0 without gaps. Put a new enumerator before
// SimulcastLayers, or change kMetricCount to name the new last one, and put its row at the same
// position in kFamilies.
enum class Metric : std::size_t {
  // Holds a CallState cast to an integer; Snapshot::callState() casts it back.
  CallState,
  PublisherConnected,
  SessionsStarted,
  PublishersRefused,
  FramesIn,
  KeyFramesIn,
  BytesIn,
  RtpPacketsOut,
  RtpBytesOut,
  // Kept in whole milliseconds, so updaters must not pass seconds.
  JitterDepthMs,
  PacketsDropped,
  KeyFramesMade,
  KeyFrameRequestsCoalesced,
  SignalingRedials,
  RestRequestFailures,
  // The incoming size is kept out of the Prometheus text, unlike OutputWidth and OutputHeight
  // below.
  Width,
  Height,
  // In milliseconds; 0 stands for "not yet two key frames", not for a measured interval.
  KeyFrameIntervalMs,
  NacksReceived,
  PacketsRetransmitted,
  RetransmissionsRefused,
  BandwidthEstimate,
  // Holds a VideoMode cast to an integer.
  VideoMode,
  VideoTargetBitrate,
  OutputWidth,
  OutputHeight,
  SimulcastLayers,
};
// Enumerators count from 0, so the last one plus one is the size: SimulcastLayers is 26, which
// gives 27. An enumerator added after it without a change here would index past the end of the
// value arrays.
inline constexpr std::size_t kMetricCount = static_cast<std::size_t>(Metric::SimulcastLayers) + 1;

// A value is also its index in kCallStateNames, so the numbers must stay 0 to 3. The counters
// start zeroed, so Starting is what a report shows before the first setCallState().
enum class CallState : int { Starting = 0, Calling = 1, Connected = 2, Terminating = 3 };
// These become label values in the Prometheus text; renaming one starts a new time series there.
inline constexpr std::array<const char*, 4> kCallStateNames = {"starting", "calling", "connected", "terminating"};

// How the video leaves for the meeting, and why.
enum class VideoMode : int {
  // Zero, and so the mode reported until one is set.
  PassThrough = 0,        // as the encoder made it
  ReencodeBFrames = 1,    // the feed has B-frames
  ReencodeCodec = 2,      // HEVC or AV1, which the meeting is not offered
  ReencodeAlways = 3,     // --video-reencode always
  ReencodeBandwidth = 4,  // the viewers' path is narrower than the feed
};
// Indexed by VideoMode: entry 1 belongs to ReencodeBFrames. A mode added to the enum alone would
// match no index, and each mode sample would then show 0.
inline constexpr std::array<const char*, 5> kVideoModeNames = {"pass-through", "reencode-b-frames", "reencode-codec",
                                                               "reencode-always", "reencode-bandwidth"};

// Goes into the TYPE line of the text. Counters does not look at it and allows add() and set() on
// either kind, so the updater has to keep a Counter from falling: Prometheus takes a drop for a
// restart.
enum class Type { Counter, Gauge };

// How the Prometheus text shows the value.
enum class Shown {
  Plain,
  // A stored 1500 is written as 1.500.
  MillisecondsAsSeconds,  // kept in ms, shown in seconds with three decimals
  BitsAsBytes,            // kept in bits, shown in bytes (Prometheus' base unit)
  // A stored 2 gives 1 for connected and 0 for the other three.
  CallStateLabels,        // one sample per CallState, 1 for the current one
  VideoModeLabels,        // one sample per VideoMode, 1 for the current one
  // renderPrometheus() skips such a row whole, its HELP and TYPE lines included.
  NotExported,            // for the statistics lines only
};

// One row of kFamilies. The strings are literals, so a row owns nothing and the table can be
// constexpr. The name and help are written to the text unescaped, so neither may hold a line
// break, nor the help a backslash.
struct Family {
  // Must equal the row's own index in kFamilies.
  Metric metric;
  const char* name;  // the Prometheus family
  Type type;
  Shown shown;
  const char* help;
  const char* source;  // who updates it
};

// In the order the Prometheus text lists them.
inline constexpr std::array<Family, kMetricCount> kFamilies = {{
    {Metric::CallState, "feedgate_call_state", Type::Gauge, Shown::CallStateLabels,
     "The call's state: 1 for the current one of starting, calling, connected, terminating.",
     "the run sequence, at each phase"},
    {Metric::PublisherConnected, "feedgate_publisher_connected", Type::Gauge, Shown::Plain,
     "Whether an RTMP publisher is being served (0 or 1).", "the publisher session, at its start and end"},
    {Metric::SessionsStarted, "feedgate_publisher_sessions_total", Type::Counter, Shown::Plain,
     "RTMP publisher sessions started.", "the publisher session, at its start"},
    {Metric::PublishersRefused, "feedgate_publishers_refused_total", Type::Counter, Shown::Plain,
     "Publishers (RTMP or SRT) refused for a wrong stream key.", "ingest's admission of publishers"},
    {Metric::FramesIn, "feedgate_video_frames_received_total", Type::Counter, Shown::Plain,
     "H.264 access units received from publishers.", "the publisher session, per access unit"},
    {Metric::KeyFramesIn, "feedgate_video_key_frames_received_total", Type::Counter, Shown::Plain,
     "H.264 key frames received from publishers.", "the publisher session, per key frame"},
    {Metric::BytesIn, "feedgate_video_received_bytes_total", Type::Counter, Shown::Plain,
     "H.264 access-unit bytes received from publishers.", "the publisher session, per access unit"},
    {Metric::RtpPacketsOut, "feedgate_rtp_packets_sent_total", Type::Counter, Shown::Plain,
     "RTP packets written to the meeting's video track.", "the video track's writes, from the jitter task"},
    {Metric::RtpBytesOut, "feedgate_rtp_payload_sent_bytes_total", Type::Counter, Shown::Plain,
     "RTP payload bytes written to the meeting's video track.", "the video track's writes, from the jitter task"},
    {Metric::JitterDepthMs, "feedgate_jitter_buffer_depth_seconds", Type::Gauge, Shown::MillisecondsAsSeconds,
     "RTP time held in the jitter buffer, oldest to newest packet.", "the publisher session, per access unit"},
    {Metric::PacketsDropped, "feedgate_rtp_packets_dropped_total", Type::Counter, Shown::Plain,
     "RTP packets the jitter buffer dropped unsent, video and audio (over its bound, or held when a "
     "publisher left).",
     "the publisher session, from the jitter buffer's gauges"},
    {Metric::KeyFramesMade, "feedgate_video_key_frames_made_total", Type::Counter, Shown::Plain,
     "Key frames the bridge made for picture-loss requests (PLI, FIR) while forwarding the feed as it came.",
     "the publisher session, from its key frames on request"},
    {Metric::KeyFrameRequestsCoalesced, "feedgate_video_key_frame_requests_coalesced_total", Type::Counter,
     Shown::Plain,
     "Picture-loss requests that brought no key frame of their own while forwarding: answered by one made "
     "for another (at most one a second) or by the encoder's.",
     "the publisher session, from its key frames on request"},
    {Metric::SignalingRedials, "feedgate_signaling_redials_total", Type::Counter, Shown::Plain,
     "Signaling connection attempts after the first.", "the conference client's redial handler"},
    {Metric::RestRequestFailures, "feedgate_rest_request_failures_total", Type::Counter, Shown::Plain,
     "Platform REST requests that failed or were refused.", "the REST client's failure handler"},
    {Metric::Width, "feedgate_video_width", Type::Gauge, Shown::NotExported,
     "Width of the publisher's picture.", "the publisher session, per decoder configuration"},
    {Metric::Height, "feedgate_video_height", Type::Gauge, Shown::NotExported,
     "Height of the publisher's picture.", "the publisher session, per decoder configuration"},
    {Metric::KeyFrameIntervalMs, "feedgate_video_key_frame_interval_seconds", Type::Gauge, Shown::NotExported,
     "Time between the last two key frames; 0: not yet two.", "the publisher session, per key frame"},
    {Metric::NacksReceived, "feedgate_rtp_nacks_received_total", Type::Counter, Shown::Plain,
     "Video packets the meeting's viewers asked for again (RTCP NACK), one per sequence number.",
     "the conference client's retransmission handler, per request"},
    {Metric::PacketsRetransmitted, "feedgate_rtp_packets_retransmitted_total", Type::Counter, Shown::Plain,
     "Video packets sent again for a NACK (as RTX where the answer accepted it).",
     "the conference client's retransmission handler, per request"},
    {Metric::RetransmissionsRefused, "feedgate_rtp_retransmissions_refused_total", Type::Counter, Shown::Plain,
     "NACKed video packets not sent again: over the retransmission budget (25 % of the bytes sent), sent "
     "before the latest key frame, or no longer (or never) in the 1 s send history.",
     "the conference client's retransmission handler, per request"},
    {Metric::BandwidthEstimate, "feedgate_video_bandwidth_estimate_bytes_per_second", Type::Gauge, Shown::BitsAsBytes,
     "The viewers' estimate of what their path carries for the video: their latest REMB, bounded by the losses "
     "their receiver reports show; 0: none yet.",
     "the publisher session, from the video track's RTCP reports"},
    {Metric::VideoMode, "feedgate_video_mode", Type::Gauge, Shown::VideoModeLabels,
     "How the video leaves: 1 for the current one of pass-through (as the encoder made it), reencode-b-frames, "
     "reencode-codec (HEVC, AV1), reencode-always, reencode-bandwidth (for a path narrower than the feed).",
     "the publisher session, at each switch"},
    {Metric::VideoTargetBitrate, "feedgate_video_target_bytes_per_second", Type::Gauge, Shown::BitsAsBytes,
     "The bitrate the re-encoder aims at for a path narrower than the feed; 0: the feed's own rate.",
     "the publisher session, at each switch and new target"},
    {Metric::OutputWidth, "feedgate_video_output_width", Type::Gauge, Shown::Plain,
     "Width of the pictures sent to the meeting; 0: none yet.", "the publisher session, at each switch"},
    {Metric::OutputHeight, "feedgate_video_output_height", Type::Gauge, Shown::Plain,
     "Height of the pictures sent to the meeting; 0: none yet.", "the publisher session, at each switch"},
    {Metric::SimulcastLayers, "feedgate_video_simulcast_layers", Type::Gauge, Shown::Plain,
     "Simulcast layers re-encoded and sent beside the feed's own picture (half and quarter size); 0: one "
     "stream.",
     "the publisher session, as the layers start and stop"},
}};

// Compares each row's metric with its position. The array's size is fixed at kMetricCount, so a
// match throughout also proves that no Metric is missing or listed twice. A forgotten last row,
// for example, is filled with zeros and so carries metric 0 at index 26, which fails.
constexpr bool familiesInMetricOrder() {
  for (std::size_t i = 0; i < kFamilies.size(); ++i)
    if (static_cast<std::size_t>(kFamilies[i].metric) != i) return false;
  return true;
}
// Counters::snapshot() fills in only metrics that have a row, so a missing one would read 0 in
// each report; this stops the build instead.
static_assert(familiesInMetricOrder(), "kFamilies has one row per Metric, in the enum's order");

}  // namespace metrics
