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
    : callInfo_(std::move(callInfo)), logger_(std::move(logger)) {}

Client::~Client() {
  destroy();
  // The call session's dispatch thread runs our handlers: end it before the
  // peer connection it uses goes away.
  call_.reset();
  peerConnection_.reset();
  mediaLossWatch_.reset();  // after the stack: no state change can reach it any more
}

void Client::destroy() {
  // Close the call session first (a pending start returns), then the peer
  // connection (a pending gathering wait or description returns). Both
  // closes are idempotent; errors from closing are of no interest here.
  if (call_) call_->close();
  if (peerConnection_) peerConnection_->close();
  stopPictureLossTasks();
  dataChannelWarnings_.flush();
}

void Client::flushWarnings() {
  if (call_) call_->flushWarnings();
  dataChannelWarnings_.flush();
}

void Client::stopPictureLossTasks() {
  std::vector<std::unique_ptr<PictureLossTask>> tasks;
  {
    std::lock_guard lk(pictureLossMu_);
    destroyed_ = true;
    tasks.swap(pictureLossTasks_);
  }
  tasks.clear();  // each stops and joins
}

base::Status Client::terminateCall() { return terminateCall(base::CancelToken()); }

base::Status Client::terminateCall(const base::CancelToken& token) { return call_->terminate(token); }

// The peer connection with its codecs, ICE servers, tracks and data channel,
// and the client's reactions to the stack's events.

base::Status Client::initStack(bool h264, const webrtc::PeerConnectionFactory& factory) {
  auto pc = factory(stackConfig(*callInfo_, h264, retransmissionHandler, h264 && offerSimulcast));
  if (!pc) return tl::unexpected(pc.error());
  auto tracks = (*pc)->localTracks();
  auto channel = (*pc)->dataChannel();
  if (tracks.size() != 2 || !channel) return base::fail("peer connection without its tracks and data channel");

  // The client never renegotiates on its own.
  (*pc)->setNegotiationNeededHandler([] {});
  videoTrack_ = tracks[0];
  audioTrack_ = tracks[1];
  mediaLossWatch_ = std::make_unique<MediaLossWatch>(disconnectedLimit, [this] {
    if (mediaLostHandler_) mediaLostHandler_();
  });
  (*pc)->setIceConnectionStateHandler([this](webrtc::IceConnectionState state) { onIceConnectionState(state); });
  (*pc)->setTrackHandler([this](std::shared_ptr<webrtc::RemoteTrack> track) { onTrack(std::move(track)); });
  dataChannel_ = channel;
  channel->setOpenHandler([] {});
  channel->setMessageHandler(
      [this](const std::vector<std::uint8_t>& message, bool) { onDataChannelMessage(message); });
  peerConnection_ = std::move(*pc);
  return base::ok();
}

void Client::onIceConnectionState(webrtc::IceConnectionState state) {
  const std::string name(webrtc::iceConnectionStateName(state));
  logger_->info("ICE Connection State has changed: %s\n", name);
  mediaLossWatch_->onState(state);
  // Chromium's checks move webrtcbin between completed and connected every
  // few seconds; only a connection that was not up before is reported.
  const bool wasConnected = iceConnected_;
  iceConnected_ = state == webrtc::IceConnectionState::Connected || state == webrtc::IceConnectionState::Completed;
  if (state == webrtc::IceConnectionState::Connected && !wasConnected && connectedHandler_) {
    connectedHandler_(true, videoTrack_, audioTrack_);
  }
}

void Client::onTrack(std::shared_ptr<webrtc::RemoteTrack> track) {
  // The stack reads and discards the track's packets; video tracks are
  // asked for key frames periodically.
  if (!isVideoCodec(track->mimeType())) return;
  std::lock_guard lk(pictureLossMu_);
  if (destroyed_) return;
  pictureLossTasks_.push_back(std::make_unique<PictureLossTask>(std::move(track), kPictureLossPeriod));
}

void Client::onDataChannelMessage(const std::vector<std::uint8_t>& message) {
  DataChannelEnvelope envelope;
  if (auto decoded = decodeEnvelope(message)) {
    envelope = std::move(*decoded);
  } else {
    dataChannelWarnings_.warn("Failed to unmarshal: %s\n", decoded.error().message());
  }
  if (envelope.type == "ping" && sendPong) {
    (void)dataChannel_->sendBinary(encodeEnvelope({"pong"}));  // a failed reply is not reported
  }
  if (dataChannelReceivedHandler_) dataChannelReceivedHandler_(message);
}

// The peer connection joined to the call session.

base::Status Client::initSig() {
  tarnlink::CallOptions options;
  options.onRedial = signalingRedialHandler;
  auto created = tarnlink::Call::newCall(*callInfo_, logger_, std::move(options));
  if (!created) return tl::unexpected(created.error());
  call_ = std::move(*created);
  tarnlink::Call* session = call_.get();
  call_->setSDPUpdateHandler([this, session](const tarnlink::Sdp& sdp) {
    onSdpUpdate(*session, *peerConnection_, sdp.sdpType, sdp.sdp, *logger_);
  });
  call_->setTerminatedHandler([this] {
    if (terminatedHandler_) terminatedHandler_();
  });
  return base::ok();
}

base::Result<std::string> Client::createOffer() {
  OfferShaping shaping;
  shaping.sfuCapable = sfuCapable;
  shaping.useConfProtocol = useConfProtocol;
  shaping.sendMessagesViaTARN = sendMessagesViaTARN;
  shaping.sendOnly = sendOnly;
  return sorrel::createOffer(*peerConnection_, shaping, *logger_, kGatheringLimit);
}

base::Status Client::call() {
  auto offer = createOffer();
  if (!offer) return tl::unexpected(offer.error());
  // A token that never fires: only destroy (closing the session) ends the
  // dispatch task. The answer is bounded, so a platform that never accepts
  // does not keep the caller for ever.
  auto started = call_->start(base::CancelToken(), "offer", *offer, callInfo_->getDisplayname(),
                             base::Clock::now() + callAnswerLimit);
  if (!started) return tl::unexpected(started.error());
  // The type the platform wrote is not consulted; the call id is not kept.
  const webrtc::SessionDescription answer{webrtc::SdpType::Answer, started->second.sdp};
  // Without video the call carries nothing: a failed call with its reason.
  // A declined audio section only leaves the audio track unused.
  if (videoRejected(answer.sdp)) return base::fail(kVideoRejected);
  opusInbandFec_.store(sorrel::opusInbandFec(answer.sdp), std::memory_order_release);
  if (auto st = peerConnection_->setRemoteDescription(answer); !st) {
    logger_->warn("Failed to set remote description: %s.\n", st.error().message());
    return base::ok();
  }
  if (!videoTrack_->sending()) return base::fail(kVideoRejected);  // e.g. "a=inactive"
  return base::ok();
}

ClientOption withH264Codec() {
  return [](Client& c) { c.useH264Codec = true; };
}

ClientOption withSimulcast() {
  return [](Client& c) { c.offerSimulcast = true; };
}

std::vector<std::shared_ptr<rtp::RTPWriter>> Client::simulcastLayers() const {
  if (!videoTrack_ || !videoTrack_->simulcastAccepted()) return {};
  const auto layers = videoTrack_->simulcastLayers();
  return {layers.begin(), layers.end()};
}

ClientOption withSendOnly() {
  return [](Client& c) { c.sendOnly = true; };
}

ClientOption withSignalingRedialHandler(std::function<void()> handler) {
  return [handler = std::move(handler)](Client& c) { c.signalingRedialHandler = handler; };
}

ClientOption withRetransmissionHandler(std::function<void(rtp::RetransmitOutcome)> handler) {
  return [handler = std::move(handler)](Client& c) { c.retransmissionHandler = handler; };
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

base::Result<std::unique_ptr<ZelvoClient>> newClient(std::shared_ptr<const base::ClientConfigInterface> config,
                                                     std::vector<ClientOption> options) {
  auto client = newClientWith(std::move(config), std::move(options), webrtc::newPeerConnection,
                              std::make_shared<StdoutLogger>());
  if (!client) return tl::unexpected(client.error());
  return std::unique_ptr<ZelvoClient>(std::move(*client));
}

}  // namespace sorrel
