#include "sorrel/offer_shaping.h"

namespace sorrel {

namespace {

// Inserts `lines` before the first "m=" (a plain substring search; in the
// stack's offers it begins the first media line). No "m=": unchanged.
void insertBeforeFirstMedia(std::string& sdp, const std::string& lines) {
  const auto at = sdp.find("m=");
  if (at != std::string::npos) sdp.insert(at, lines);
}

void replaceAll(std::string& text, const std::string& from, const std::string& to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

}  // namespace

std::string shapeOffer(std::string sdp, const OfferShaping& flags) {
  if (flags.sfuCapable) insertBeforeFirstMedia(sdp, "a=sfu-capable\r\n");
  if (flags.useConfProtocol) {
    std::string lines = "a=zelvo-datachan-capable\r\na=zelvo-datachan-keepalive";
    if (flags.sendMessagesViaTARN) lines += "\r\na=zelvo-tarn-messaging";
    lines += "\r\n";
    insertBeforeFirstMedia(sdp, lines);
  }
  if (flags.sendOnly) replaceAll(sdp, "a=sendrecv", "a=sendonly");
  return sdp;
}

}  // namespace sorrel
