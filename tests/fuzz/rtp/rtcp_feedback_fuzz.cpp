// Compound RTCP packets as a receiver sends them: every report names one
// SSRC with one figure in range, and no more reports come out than the
// bytes could hold (a REMB SSRC takes 4, a report block 24).
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtp/rtcp_feedback.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::size_t reports = 0;
  auto st = rtp::readReceiverFeedback(std::span(data, size), [&](const rtp::FeedbackReport& r) {
    ++reports;
    const auto& f = r.feedback;
    if (f.rembBps.has_value() == f.fractionLost.has_value()) __builtin_trap();
    if (f.rembBps && *f.rembBps < 0) __builtin_trap();
    if (f.fractionLost && (*f.fractionLost < 0 || *f.fractionLost >= 1)) __builtin_trap();
  });
  if (reports > size / 4) __builtin_trap();
  if (!st && st.error().message().empty()) __builtin_trap();
  return 0;
}
