// The MPEG-TS reader of SRT ingest, fed through its byte source in SRT-sized
// messages (no socket): it never crashes, ends with an error value, and
// what it delivers is what the publisher session expects: H.264 and HEVC
// access units that split as length-prefixed units, AV1 temporal units
// whose OBUs split, each within the size bound after a decoder record that
// reads; AAC frames after a two-byte AudioSpecificConfig; no time before zero.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "av1/codec_config.h"
#include "av1/obu.h"
#include "av1/sequence_header.h"
#include "h264/avcc.h"
#include "h264/decoder_config.h"
#include "hevc/decoder_config.h"
#include "srt/ts_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  constexpr std::size_t kMessage = 1316;
  srtserver::TsLimits limits;
  limits.maxBytesWithoutPacket = 256 * 1024;
  std::size_t at = 0;
  auto source = [&](std::span<std::uint8_t> out) -> base::Result<std::size_t> {
    const std::size_t n = std::min({kMessage, out.size(), size - at});
    std::copy_n(data + at, n, out.data());
    at += n;
    return n;
  };
  auto reader = srtserver::TsReader::open(source, limits);
  if (!reader) return 0;
  bool videoConfig = false, hevcConfig = false, av1Config = false, audioConfig = false;
  for (;;) {
    auto p = (*reader)->next();
    if (!p) break;
    if (p->timeNs < 0 || p->compositionOffsetNs < 0) __builtin_trap();
    switch (p->kind) {
      case rtmp::kH264DecoderConfig: {
        h264::ParamSetCache cache;
        if (!h264::updateFromDecoderConfig(p->data.span(), cache)) __builtin_trap();
        videoConfig = true;
        break;
      }
      case rtmp::kH264AccessUnit:
        if (!videoConfig || p->data.size() > limits.maxAccessUnit || !h264::splitAvcc(p->data)) __builtin_trap();
        break;
      case rtmp::kHevcDecoderConfig: {
        auto record = hevc::parseDecoderConfig(p->data);
        if (!record || record->lengthSize != 4 || hevc::firstUnit(*record, hevc::kNalSps).empty()) __builtin_trap();
        hevcConfig = true;
        break;
      }
      case rtmp::kHevcFrame:
        if (!hevcConfig || p->data.size() > limits.maxAccessUnit || !h264::splitAvcc(p->data)) __builtin_trap();
        break;
      case rtmp::kAv1DecoderConfig: {
        auto record = av1::parseCodecConfig(p->data);
        if (!record || !av1::findSequenceHeader(record->configObus)) __builtin_trap();
        av1Config = true;
        break;
      }
      case rtmp::kAv1Frame:
        if (!av1Config || p->data.size() > limits.maxAccessUnit || !av1::splitObus(p->data)) __builtin_trap();
        break;
      case rtmp::kAacDecoderConfig:
        if (p->data.size() != 2) __builtin_trap();
        audioConfig = true;
        break;
      case rtmp::kAacFrame:
        if (!audioConfig || p->data.empty()) __builtin_trap();
        break;
      case rtmp::kOtherVideo:
      case rtmp::kOtherAudio:
        if (p->data.empty()) __builtin_trap();
        break;
      default:
        __builtin_trap();
    }
  }
  return 0;
}
