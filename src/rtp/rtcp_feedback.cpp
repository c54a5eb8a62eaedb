/*
 * Walks a compound RTCP packet by the length in each packet's header and turns the REMBs and
 * report blocks it meets into callbacks. Version, length and padding are checked before a body
 * reaches its reader, so the readers hold their counts against a span that ends before the
 * padding. The callbacks run inside the call, and an error from a reader stops the walk.
 */
#include "rtp/rtcp_feedback.h"

#include <limits>

namespace rtp {

namespace {

constexpr std::size_t kHeaderSize = 4;
constexpr std::size_t kReportBlockSize = 24;
constexpr std::size_t kSenderInfoSize = 20;
constexpr std::size_t kRembFixedSize = 8;  // "REMB", num SSRC, exponent and mantissa
constexpr std::uint8_t kSenderReport = 200;
constexpr std::uint8_t kReceiverReport = 201;
constexpr std::uint8_t kPayloadSpecificFeedback = 206;
constexpr std::uint8_t kApplicationLayerFeedback = 15;  // FMT of a REMB

std::uint32_t u32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// mantissa * 2^exponent, clamped where it leaves 63 bits.
std::int64_t rembValue(std::uint32_t mantissa, unsigned exponent) {
  constexpr auto kMax = std::numeric_limits<std::int64_t>::max();
  if (mantissa == 0) return 0;
  // The six-bit exponent is at most 63, so the shift stays defined. Mantissa 1 with exponent 63
  // meets a limit of 0 and is clamped; 250000 with exponent 2 passes and gives 1000000.
  if (mantissa > (static_cast<std::uint64_t>(kMax) >> exponent)) return kMax;
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(mantissa) << exponent);
}

// The report blocks after `offset`; `count` of them must fit in `body`.
base::Status readBlocks(std::span<const std::uint8_t> body, std::size_t offset, unsigned count,
                        const std::function<void(const FeedbackReport&)>& onReport) {
  // The offset is tested first because the unsigned subtraction would wrap on a short body. A
  // 32-byte receiver report read from offset 8 has room for one block, so a count of 2 fails.
  if (offset > body.size() || (body.size() - offset) / kReportBlockSize < count) {
    return base::fail("RTCP report count exceeds its packet");
  }
  for (unsigned i = 0; i < count; ++i) {
    const std::uint8_t* block = body.data() + offset + i * kReportBlockSize;
    FeedbackReport report;
    report.ssrc = u32(block);
    // The octet is a fraction of 256: 64 reads as 0.25, and 255 stays just under 1.
    report.feedback.fractionLost = block[4] / 256.0;
    onReport(report);
  }
  return base::ok();
}

base::Status readRemb(std::span<const std::uint8_t> body, const std::function<void(const FeedbackReport&)>& onReport) {
  // Sender SSRC and media SSRC (unused, 0) come before the FCI.
  constexpr std::size_t kFci = kHeaderSize + 8;
  if (body.size() < kFci + kRembFixedSize) return base::ok();  // too short to be a REMB: other feedback
  const std::uint8_t* fci = body.data() + kFci;
  if (fci[0] != 'R' || fci[1] != 'E' || fci[2] != 'M' || fci[3] != 'B') return base::ok();
  const unsigned ssrcs = fci[4];
  const unsigned exponent = fci[5] >> 2;
  // The mantissa has 18 bits, the top two from the byte shared with the exponent: 0x0A there means
  // exponent 2 and top bits 2.
  const std::uint32_t mantissa = ((std::uint32_t{fci[5]} & 0x03) << 16) | (std::uint32_t{fci[6]} << 8) | fci[7];
  if ((body.size() - kFci - kRembFixedSize) / 4 < ssrcs) return base::fail("REMB SSRC count exceeds its packet");
  // One report serves the whole list, with only its SSRC changing; an SSRC count of 0 makes no
  // calls.
  FeedbackReport report;
  report.feedback.rembBps = rembValue(mantissa, exponent);
  for (unsigned i = 0; i < ssrcs; ++i) {
    report.ssrc = u32(fci + kRembFixedSize + 4 * i);
    onReport(report);
  }
  return base::ok();
}

}  // namespace

base::Status readReceiverFeedback(std::span<const std::uint8_t> compound,
                                  const std::function<void(const FeedbackReport&)>& onReport) {
  while (!compound.empty()) {
    if (compound.size() < kHeaderSize) return base::fail("truncated RTCP header");
    const std::uint8_t first = compound[0];
    if ((first >> 6) != 2) return base::fail("RTCP version is not 2");
    // The field holds the length in 32-bit words minus one: 7 means 32 bytes. The result is at
    // least 4, so each pass moves forward and the body is never empty.
    const std::size_t size = (((std::size_t{compound[2]} << 8) | compound[3]) + 1) * 4;
    if (size > compound.size()) return base::fail("RTCP length exceeds the compound");
    std::span<const std::uint8_t> body = compound.first(size);
    if (first & 0x20) {
      // Padding: its last octet counts it, itself included.
      const std::size_t padding = body.back();
      // Padding may not reach into the four header bytes.
      if (padding == 0 || padding > size - kHeaderSize) return base::fail("invalid RTCP padding");
      body = body.first(size - padding);
    }
    const unsigned count = first & 0x1F;
    base::Status st;
    switch (compound[1]) {
      case kSenderReport:
        st = readBlocks(body, kHeaderSize + 4 + kSenderInfoSize, count, onReport);
        break;
      case kReceiverReport:
        st = readBlocks(body, kHeaderSize + 4, count, onReport);
        break;
      case kPayloadSpecificFeedback:
        // In feedback packets the low five bits are a format number, not a count of blocks.
        if (count == kApplicationLayerFeedback) st = readRemb(body, onReport);
        break;
      default:
        break;
    }
    if (!st) return st;
    // Steps by the full size, since the body may have lost its padding.
    compound = compound.subspan(size);
  }
  return base::ok();
}

}  // namespace rtp
