// initSig, createOffer, Call and onSdpUpdate: the peer connection joined to
// the call session.

#include "sorrel/answer_check.h"
#include "sorrel/client.h"
#include "sorrel/client_builder.h"
#include "sorrel/offer_shaping.h"

namespace sorrel {

namespace {
constexpr const char* kVideoRejected = "the platform's answer rejects the video section";
}  // namespace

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

base::Result<std::string> createOffer(webrtc::PeerConnection& peerConnection, const OfferShaping& shaping,
                                      base::Logger& logger, std::chrono::milliseconds gatheringLimit) {
  auto offer = peerConnection.createOffer();
  if (!offer) return tl::unexpected(offer.error());
  // Taken before the local description starts gathering, so that a
  // gathering that ends at once is not missed.
  const base::CancelToken gathered = peerConnection.gatheringComplete();
  if (auto st = peerConnection.setLocalDescription(*offer); !st) return tl::unexpected(st.error());
  if (!gathered.waitUntil(base::Clock::now() + gatheringLimit)) {
    logger.Warn("ICE gathering not complete after %d ms; sending the offer with the candidates found so far",
                static_cast<int>(gatheringLimit.count()));
  }
  auto text = peerConnection.localDescriptionText();
  if (!text) return tl::unexpected(text.error());
  // Only the sent text is shaped; the local description stays as it is.
  return shapeOffer(std::move(*text), shaping);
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

void onSdpUpdate(tarnlink::Call& call, webrtc::PeerConnection& peerConnection, const std::string& sdpType,
                 const std::string& sdpText, base::Logger& logger) {
  if (sdpType != "offer") return;
  if (auto st = peerConnection.setRemoteDescription({webrtc::SdpType::Offer, sdpText}); !st) {
    logger.Warn("Failed to set remote description: %s", st.error().message());
    return;
  }
  auto answer = peerConnection.createAnswer();
  if (!answer) {
    logger.Warn("Failed to create answer: %s", answer.error().message());
    return;
  }
  if (auto st = peerConnection.setLocalDescription(*answer); !st) {
    logger.Warn("Failed to set local description: %s", st.error().message());
    return;
  }
  // No wait for gathering: the answer carries what was gathered so far.
  if (auto st = call.UpdateSDP(base::CancelToken(), "answer", answer->sdp); !st) {
    logger.Warn("failed to send message: %s", st.error().message());
  }
}

}  // namespace sorrel
