#include "sorrel/sdp_exchange.h"

namespace sorrel {

base::Result<std::string> createOffer(webrtc::PeerConnection& peerConnection, const OfferShaping& shaping,
                                      base::Logger& logger, std::chrono::milliseconds gatheringLimit) {
  auto offer = peerConnection.createOffer();
  if (!offer) return tl::unexpected(offer.error());
  // Taken before the local description starts gathering, so that a
  // gathering that ends at once is not missed.
  const base::CancelToken gathered = peerConnection.gatheringComplete();
  if (auto st = peerConnection.setLocalDescription(*offer); !st) return tl::unexpected(st.error());
  if (!gathered.waitUntil(base::Clock::now() + gatheringLimit)) {
    logger.warn("ICE gathering not complete after %d ms; sending the offer with the candidates found so far",
                static_cast<int>(gatheringLimit.count()));
  }
  auto text = peerConnection.localDescriptionText();
  if (!text) return tl::unexpected(text.error());
  // Only the sent text is shaped; the local description stays as it is.
  return shapeOffer(std::move(*text), shaping);
}

void onSdpUpdate(tarnlink::Call& call, webrtc::PeerConnection& peerConnection, const std::string& sdpType,
                 const std::string& sdpText, base::Logger& logger) {
  if (sdpType != "offer") return;
  if (auto st = peerConnection.setRemoteDescription({webrtc::SdpType::Offer, sdpText}); !st) {
    logger.warn("Failed to set remote description: %s", st.error().message());
    return;
  }
  auto answer = peerConnection.createAnswer();
  if (!answer) {
    logger.warn("Failed to create answer: %s", answer.error().message());
    return;
  }
  if (auto st = peerConnection.setLocalDescription(*answer); !st) {
    logger.warn("Failed to set local description: %s", st.error().message());
    return;
  }
  // No wait for gathering: the answer carries what was gathered so far.
  if (auto st = call.updateSDP(base::CancelToken(), "answer", answer->sdp); !st) {
    logger.warn("failed to send message: %s", st.error().message());
  }
}

}  // namespace sorrel
