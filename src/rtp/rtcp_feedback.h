#pragma once
// What a compound RTCP packet (RFC 3550 section 6.1, already decrypted) says
// of the media streams it names: REMB (draft-alvestrand-rmcat-remb, carried
// as RFC 4585 payload-specific feedback) and the report blocks of sender and
// receiver reports. Everything else in the compound is skipped.

#include <cstdint>
#include <functional>
#include <span>

#include "base/result.h"
#include "rtp/rtp_writer.h"

namespace rtp {

// One report about one media SSRC: a REMB names each SSRC it lists, a report
// block the one it is about.
struct FeedbackReport {
  std::uint32_t ssrc = 0;
  ReceiverFeedback feedback;
};

// Calls `onReport` for each report, in the order of the compound. A packet
// that is malformed (its length past the end, a count its length cannot
// hold) ends the reading there, with an error; what came before it has been
// reported. Nothing is allocated.
base::Status readReceiverFeedback(std::span<const std::uint8_t> compound,
                                  const std::function<void(const FeedbackReport&)>& onReport);

}  // namespace rtp
