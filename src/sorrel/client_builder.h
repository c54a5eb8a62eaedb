#pragma once
// Builds a Client on a given peer-connection factory and logger. NewClient
// uses webrtcbin and a StdoutLogger; tests pass a fake stack.

#include <memory>
#include <vector>

#include "sorrel/client.h"
#include "sorrel/offer_shaping.h"
#include "tarnlink/call.h"

namespace sorrel {

base::Result<std::unique_ptr<Client>> newClientWith(std::shared_ptr<const base::ClientConfigInterface> config,
                                                    std::vector<ClientOption> options,
                                                    const webrtc::PeerConnectionFactory& factory,
                                                    std::shared_ptr<base::Logger> logger);

// The stack settings for a client: codecs, ICE servers, tracks, data channel.
webrtc::PeerConnectionConfig stackConfig(const base::ClientConfigInterface& config, bool h264);

// An SDP update from the platform: a re-offer is applied and answered.
void onSdpUpdate(tarnlink::Call& call, webrtc::PeerConnection& peerConnection, const std::string& sdpType,
                 const std::string& sdpText, base::Logger& logger);

// Bound of the wait for ICE gathering in createOffer.
inline constexpr std::chrono::seconds kGatheringLimit{10};

// Creates the offer, sets it as the local description, waits for gathering
// (at most `gatheringLimit`, then warns and goes on) and returns the shaped
// text of the local description.
base::Result<std::string> createOffer(webrtc::PeerConnection& peerConnection, const OfferShaping& shaping,
                                      base::Logger& logger, std::chrono::milliseconds gatheringLimit);

}  // namespace sorrel
