#pragma once
// The offer the client sends and its answers to the platform's re-offers.

#include <chrono>
#include <string>

#include "base/logger.h"
#include "base/result.h"
#include "sorrel/offer_shaping.h"
#include "sorrel/webrtc/peer_connection.h"
#include "tarnlink/call.h"

namespace sorrel {

// Bound of the wait for ICE gathering in createOffer.
inline constexpr std::chrono::seconds kGatheringLimit{10};

// Creates the offer, sets it as the local description, waits for gathering
// (at most `gatheringLimit`, then warns and goes on) and returns the shaped
// text of the local description.
base::Result<std::string> createOffer(webrtc::PeerConnection& peerConnection, const OfferShaping& shaping,
                                      base::Logger& logger, std::chrono::milliseconds gatheringLimit);

// An SDP update from the platform: a re-offer is applied and answered.
void onSdpUpdate(tarnlink::Call& call, webrtc::PeerConnection& peerConnection, const std::string& sdpType,
                 const std::string& sdpText, base::Logger& logger);

}  // namespace sorrel
