#pragma once
// Shaping of the SDP offer sent in "call_start": the platform's session
// attributes go before the first media description, and directions may be
// narrowed to send-only. Only the sent text is shaped; the peer
// connection's local description stays as the stack wrote it.

#include <string>

namespace sorrel {

struct OfferShaping {
  bool sfuCapable = true;
  bool useConfProtocol = true;
  bool sendMessagesViaTARN = true;
  bool sendOnly = false;
};

std::string shapeOffer(std::string sdp, const OfferShaping& flags);

}  // namespace sorrel
