// The AAC -> Opus converter fed as a publisher session feeds it (records as in
// media_records.h, at most 64 per input): kind 0 is an AudioSpecificConfig,
// which starts a new converter as a changed config does in the session; any
// other kind is a raw AAC frame on the RTMP clock, with its gaps, overlaps,
// jumps and the clock's wrap. A config at an odd time turns in-band FEC on;
// then each frame's time is also a loss report before it (its low seven bits
// as percent, past 100 % too), as the viewers' reports come in between
// frames, and the expected loss stays within its bound. Every packet out is
// one 20 ms Opus packet, a frame never yields more than its own sound and the
// second of silence a gap may add, errors are the converter's own, and each
// packet goes through the RTP stamping as in the session.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "audio/aac_to_opus.h"
#include "audio/expected_loss.h"
#include "audio/opus_packet.h"
#include "audio/opus_rtp.h"
#include "media_records.h"
#include "rtp/rtp_stream.h"

namespace {

constexpr std::size_t kMaxRecords = 64;
// 1 s of silence at most, the longest AAC frame (2048 samples at 7.35 kHz is
// 13,375 at 48 kHz) and what was pending: well under 1.5 s.
constexpr std::size_t kMaxPacketsPerFrame = 75;
constexpr std::size_t kMaxOpusPacket = 1500;

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool isConverterError(const std::string& m) {
  return startsWith(m, "corrupt AAC frame: ") || startsWith(m, "resampler: ") || startsWith(m, "Opus encoder: ") ||
         m == "out of memory";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  rtp::Stream stream(audio::kOpusPayloadType, audio::kOpusClockRate);
  stream.initialize([] { return 0x12345678u; });
  audio::ExpectedLoss loss;
  std::unique_ptr<audio::AacToOpus> converter;
  bool fec = false;
  std::vector<audio::OpusFrame> out;
  for (const auto& r : fuzz::readRecords(std::span(data, size), kMaxRecords)) {
    if (r.kind == 0) {
      fec = (r.timeMs & 1) != 0;
      auto made = audio::AacToOpus::create(r.payload, audio::AacToOpusOptions{.inbandFec = fec}, &loss);
      if (!made) {
        if (made.error().message() != "invalid AudioSpecificConfig" && made.error().message() != "out of memory")
          __builtin_trap();
        converter.reset();
      } else {
        converter = std::move(*made);
      }
      continue;
    }
    if (!converter) continue;
    if (fec) loss.report((r.timeMs & 0x7f) / 100.0);
    out.clear();
    auto st = converter->push(r.payload, std::int64_t{r.timeMs} * 1'000'000, out);
    if (!st && !isConverterError(st.error().message())) __builtin_trap();
    if (out.size() > kMaxPacketsPerFrame) __builtin_trap();
    for (const auto& f : out) {
      if (f.packet.empty() || f.packet.size() > kMaxOpusPacket) __builtin_trap();
      auto samples = audio::opusPacketSamples(f.packet.span());
      if (!samples || *samples != audio::kOpusFrameSamples) __builtin_trap();
      const auto p = audio::opusRtpPacket(stream, f);
      if (p.payload.data() != f.packet.data() || p.marker) __builtin_trap();
    }
    const auto& stats = converter->stats();
    if (!out.empty() && stats.channels != 1 && stats.channels != 2) __builtin_trap();
    if (stats.expectedLossPercent < 0 || stats.expectedLossPercent > audio::kMaxExpectedLossPercent) __builtin_trap();
  }
  return 0;
}
