#include "sorrel/stack_config.h"

#include <algorithm>
#include <cctype>
#include <cstdint>

namespace sorrel {

namespace {

constexpr std::uint8_t kVideoPayloadType = 96;
constexpr std::uint8_t kAudioPayloadType = 111;
// The next free number after the video's, as browsers pick it.
constexpr std::uint8_t kVideoRtxPayloadType = 97;
constexpr std::uint32_t kVideoClockRate = 90000;
constexpr std::uint32_t kAudioClockRate = 48000;
constexpr std::uint16_t kAudioChannels = 2;
// Shared by both local tracks.
constexpr const char* kMediaStreamId = "feedgate";

}  // namespace

bool isVideoCodec(std::string mime) {
  std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
  return mime == "video/h264" || mime == "video/vp8";
}

webrtc::PeerConnectionConfig stackConfig(const base::ClientConfigInterface& config, bool h264,
                                         std::function<void(rtp::RetransmitOutcome)> onRetransmitRequest,
                                         bool simulcast) {
  webrtc::Codec video;
  video.mimeType = h264 ? "video/H264" : "video/VP8";
  video.clockRate = kVideoClockRate;
  video.feedback = {{"nack", ""}, {"nack", "pli"}, {"goog-remb", ""}};
  video.payloadType = kVideoPayloadType;

  webrtc::Codec audio;
  audio.mimeType = "audio/opus";
  audio.clockRate = kAudioClockRate;
  // "opus/48000/2": Opus always names two channels (RFC 7587); peers decline
  // a section without the count.
  audio.channels = kAudioChannels;
  audio.payloadType = kAudioPayloadType;

  webrtc::PeerConnectionConfig pc;
  pc.iceServers.push_back({config.getStunServers(), "", ""});
  pc.iceServers.push_back(
      {config.getTurnServerURLs(), config.getTurnServerUsername(), config.getTurnServerPassword()});
  // Viewers that lose a packet ask for it ("nack"); answering from a short
  // history spares them a frozen picture until the next key frame.
  webrtc::RetransmissionInit retransmission;
  retransmission.rtxPayloadType = kVideoRtxPayloadType;
  retransmission.onRequest = std::move(onRetransmitRequest);
  pc.tracks.push_back(
      {"video", kMediaStreamId, video, std::move(retransmission), simulcast ? kSimulcastRids : std::vector<std::string>{}});
  pc.tracks.push_back({"audio", kMediaStreamId, audio, std::nullopt, {}});
  pc.dataChannel = webrtc::DataChannelInit{"data", 0, true, true};
  pc.rtcpReportInterval = std::chrono::seconds(1);
  return pc;
}

}  // namespace sorrel
