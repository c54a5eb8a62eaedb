// initStack: the peer connection with its codecs, ICE servers, tracks and
// data channel, and the client's reactions to the stack's events.

#include <algorithm>
#include <cctype>

#include "sorrel/client.h"
#include "sorrel/client_builder.h"
#include "sorrel/data_channel_envelope.h"
#include "sorrel/media_loss_watch.h"
#include "sorrel/picture_loss_task.h"

namespace sorrel {

namespace {

constexpr std::uint8_t kVideoPayloadType = 96;
constexpr std::uint8_t kAudioPayloadType = 111;
constexpr std::uint32_t kVideoClockRate = 90000;
constexpr std::uint32_t kAudioClockRate = 48000;
constexpr std::uint16_t kAudioChannels = 2;
// Shared by both local tracks.
constexpr const char* kMediaStreamId = "feedgate";

bool isVideoCodec(std::string mime) {
  std::transform(mime.begin(), mime.end(), mime.begin(), [](unsigned char c) { return std::tolower(c); });
  return mime == "video/h264" || mime == "video/vp8";
}

}  // namespace

webrtc::PeerConnectionConfig stackConfig(const base::ClientConfigInterface& config, bool h264) {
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
  pc.iceServers.push_back({config.GetStunServers(), "", ""});
  pc.iceServers.push_back(
      {config.GetTurnServerURLs(), config.GetTurnServerUsername(), config.GetTurnServerPassword()});
  pc.tracks.push_back({"video", kMediaStreamId, video});
  pc.tracks.push_back({"audio", kMediaStreamId, audio});
  pc.dataChannel = webrtc::DataChannelInit{"data", 0, true, true};
  pc.rtcpReportInterval = std::chrono::seconds(1);
  return pc;
}

base::Status Client::initStack(bool h264, const webrtc::PeerConnectionFactory& factory) {
  auto pc = factory(stackConfig(*callInfo, h264));
  if (!pc) return tl::unexpected(pc.error());
  auto tracks = (*pc)->localTracks();
  auto channel = (*pc)->dataChannel();
  if (tracks.size() != 2 || !channel) return base::fail("peer connection without its tracks and data channel");

  // The client never renegotiates on its own.
  (*pc)->setNegotiationNeededHandler([] {});
  videoTrack = tracks[0];
  audioTrack = tracks[1];
  mediaLossWatch = std::make_unique<MediaLossWatch>(disconnectedLimit, [this] {
    if (mediaLostHandler) mediaLostHandler();
  });
  (*pc)->setIceConnectionStateHandler([this](webrtc::IceConnectionState state) { onIceConnectionState(state); });
  (*pc)->setTrackHandler([this](std::shared_ptr<webrtc::RemoteTrack> track) { onTrack(std::move(track)); });
  dataChannel = channel;
  channel->setOpenHandler([] {});
  channel->setMessageHandler(
      [this](const std::vector<std::uint8_t>& message, bool) { onDataChannelMessage(message); });
  peerConnection = std::move(*pc);
  return base::ok();
}

void Client::onIceConnectionState(webrtc::IceConnectionState state) {
  const std::string name(webrtc::iceConnectionStateName(state));
  logger->Info("ICE Connection State has changed: %s\n", name);
  mediaLossWatch->onState(state);
  // Chromium's checks move webrtcbin between completed and connected every
  // few seconds; only a connection that was not up before is reported.
  const bool wasConnected = iceConnected;
  iceConnected = state == webrtc::IceConnectionState::Connected || state == webrtc::IceConnectionState::Completed;
  if (state == webrtc::IceConnectionState::Connected && !wasConnected && connectedHandler) {
    connectedHandler(true, videoTrack, audioTrack);
  }
}

void Client::onTrack(std::shared_ptr<webrtc::RemoteTrack> track) {
  // The stack reads and discards the track's packets; video tracks are
  // asked for key frames periodically.
  if (!isVideoCodec(track->mimeType())) return;
  std::lock_guard lk(pictureLossMu);
  if (destroyed) return;
  pictureLossTasks.push_back(std::make_unique<PictureLossTask>(std::move(track), kPictureLossPeriod));
}

void Client::onDataChannelMessage(const std::vector<std::uint8_t>& message) {
  DataChannelEnvelope envelope;
  if (auto decoded = decodeEnvelope(message)) {
    envelope = std::move(*decoded);
  } else {
    dataChannelWarnings.Warn("Failed to unmarshal: %s\n", decoded.error().message());
  }
  if (envelope.type == "ping" && sendPong) {
    (void)dataChannel->sendBinary(encodeEnvelope({"pong"}));  // a failed reply is not reported
  }
  if (dataChannelReceivedHandler) dataChannelReceivedHandler(message);
}

}  // namespace sorrel
