#include "sorrel/client.h"

#include "sorrel/answer_check.h"
#include "sorrel/client_builder.h"
#include "sorrel/data_channel_envelope.h"
#include "sorrel/media_loss_watch.h"
#include "sorrel/offer_shaping.h"
#include "sorrel/picture_loss_task.h"
#include "sorrel/sdp_exchange.h"
#include "sorrel/stack_config.h"
#include "sorrel/stdout_logger.h"
#include "tarnlink/call.h"

namespace sorrel {

namespace {
constexpr const char* kVideoRejected = "the platform's answer rejects the video section";
}  // namespace

Client::Client(std::shared_ptr<const base::ClientConfigInterface> callInfo, std::shared_ptr<base::Logger> logger)
    : callInfo(std::move(callInfo)), logger(std::move(logger)) {}

Client::~Client() {
  Destroy();
  // The call session's dispatch thread runs our handlers: end it before the
  // peer connection it uses goes away.
  call.reset();
  peerConnection.reset();
  mediaLossWatch.reset();  // after the stack: no state change can reach it any more
}

void Client::Destroy() {
  // Close the call session first (a pending Start returns), then the peer
  // connection (a pending gathering wait or description returns). Both
  // closes are idempotent; errors from closing are of no interest here.
  if (call) call->Close();
  if (peerConnection) peerConnection->close();
  stopPictureLossTasks();
  dataChannelWarnings.flush();
}

void Client::FlushWarnings() {
  if (call) call->FlushWarnings();
  dataChannelWarnings.flush();
}

void Client::stopPictureLossTasks() {
  std::vector<std::unique_ptr<PictureLossTask>> tasks;
  {
    std::lock_guard lk(pictureLossMu);
    destroyed = true;
    tasks.swap(pictureLossTasks);
  }
  tasks.clear();  // each stops and joins
}

base::Status Client::TerminateCall() { return TerminateCall(base::CancelToken()); }

base::Status Client::TerminateCall(const base::CancelToken& token) { return call->Terminate(token); }

// The peer connection with its codecs, ICE servers, tracks and data channel,
// and the client's reactions to the stack's events.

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

// The peer connection joined to the call session.

base::Status Client::initSig() {
  tarnlink::CallOptions options;
  options.onRedial = signalingRedialHandler;
  auto created = tarnlink::Call::NewCall(*callInfo, logger, std::move(options));
  if (!created) return tl::unexpected(created.error());
  call = std::move(*created);
  tarnlink::Call* session = call.get();
  call->SetSDPUpdateHandler([this, session](const tarnlink::Sdp& sdp) {
    onSdpUpdate(*session, *peerConnection, sdp.SdpType, sdp.Sdp, *logger);
  });
  call->SetTerminatedHandler([this] {
    if (terminatedHandler) terminatedHandler();
  });
  return base::ok();
}

base::Result<std::string> Client::createOffer() {
  OfferShaping shaping;
  shaping.sfuCapable = sfuCapable;
  shaping.useConfProtocol = useConfProtocol;
  shaping.sendMessagesViaTARN = sendMessagesViaTARN;
  shaping.sendOnly = sendOnly;
  return sorrel::createOffer(*peerConnection, shaping, *logger, kGatheringLimit);
}

base::Status Client::Call() {
  auto offer = createOffer();
  if (!offer) return tl::unexpected(offer.error());
  // A token that never fires: only Destroy (closing the session) ends the
  // dispatch task. The answer is bounded, so a platform that never accepts
  // does not keep the caller for ever.
  auto started = call->Start(base::CancelToken(), "offer", *offer, callInfo->GetDisplayname(),
                             base::Clock::now() + callAnswerLimit);
  if (!started) return tl::unexpected(started.error());
  // The type the platform wrote is not consulted; the call id is not kept.
  const webrtc::SessionDescription answer{webrtc::SdpType::Answer, started->second.Sdp};
  // Without video the call carries nothing: a failed call with its reason.
  // A declined audio section only leaves the audio track unused.
  if (videoRejected(answer.sdp)) return base::fail(kVideoRejected);
  if (auto st = peerConnection->setRemoteDescription(answer); !st) {
    logger->Warn("Failed to set remote description: %s.\n", st.error().message());
    return base::ok();
  }
  if (!videoTrack->sending()) return base::fail(kVideoRejected);  // e.g. "a=inactive"
  return base::ok();
}

ClientOption WithH264Codec() {
  return [](Client& c) { c.useH264Codec = true; };
}

ClientOption WithSendOnly() {
  return [](Client& c) { c.sendOnly = true; };
}

ClientOption WithSignalingRedialHandler(std::function<void()> handler) {
  return [handler = std::move(handler)](Client& c) { c.signalingRedialHandler = handler; };
}

base::Result<std::unique_ptr<Client>> newClientWith(std::shared_ptr<const base::ClientConfigInterface> config,
                                                    std::vector<ClientOption> options,
                                                    const webrtc::PeerConnectionFactory& factory,
                                                    std::shared_ptr<base::Logger> logger) {
  if (!config) return base::fail("no client configuration");
  auto client = std::make_unique<Client>(std::move(config), std::move(logger));
  for (const auto& option : options) {
    if (option) option(*client);
  }
  if (auto st = client->initStack(client->useH264Codec, factory); !st) return tl::unexpected(st.error());
  // On failure the client's destructor closes the peer connection built above.
  if (auto st = client->initSig(); !st) return tl::unexpected(st.error());
  return client;
}

base::Result<std::unique_ptr<ZelvoClient>> NewClient(std::shared_ptr<const base::ClientConfigInterface> config,
                                                     std::vector<ClientOption> options) {
  auto client = newClientWith(std::move(config), std::move(options), webrtc::newPeerConnection,
                              std::make_shared<StdoutLogger>());
  if (!client) return tl::unexpected(client.error());
  return std::unique_ptr<ZelvoClient>(std::move(*client));
}

}  // namespace sorrel
