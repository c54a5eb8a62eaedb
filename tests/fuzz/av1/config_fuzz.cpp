// The av1C reader, OBU splitting and the sequence header reader: never
// crash; OBUs split from data tile it exactly, at most kMaxObus of them.
// The input is taken both as a record and as a temporal unit. A sequence
// header that reads makes a record that reads back to it.
#include <cstddef>
#include <cstdint>

#include "av1/codec_config.h"
#include "av1/obu.h"
#include "av1/sequence_header.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const base::SharedBytes bytes(base::Buffer(data, data + size));
  if (auto config = av1::parseCodecConfig(bytes)) {
    if (config->configObus.size() != size - 4) __builtin_trap();
    if (config->bitDepth != 8 && config->bitDepth != 10 && config->bitDepth != 12) __builtin_trap();
    (void)av1::findSequenceHeader(config->configObus);
  }
  auto obus = av1::splitObus(bytes);
  auto has = av1::hasObu(bytes, av1::kObuSequenceHeader);
  if (!obus) {
    // hasObu read every OBU without an error only if the limit stopped the split.
    if (has && !*has && obus.error().message().rfind("AV1 OBUs: more than", 0) != 0) __builtin_trap();
    return 0;
  }
  if (!has || obus->size() > av1::kMaxObus) __builtin_trap();
  std::size_t end = 0;
  bool header = false;
  for (const auto& obu : *obus) {
    if (obu.whole.data() != bytes.data() + end) __builtin_trap();
    end += obu.whole.size();
    header = header || obu.type == av1::kObuSequenceHeader;
    if (obu.type == av1::kObuSequenceHeader) {
      auto parsed = av1::parseSequenceHeader(obu.payload.span());
      if (parsed && (parsed->maxWidth == 0 || parsed->maxHeight == 0)) __builtin_trap();
      auto built = av1::buildCodecConfig(obu.whole);
      if (built.has_value() != parsed.has_value()) __builtin_trap();
      if (built) {
        auto back = av1::parseCodecConfig(base::SharedBytes(std::move(*built)));
        if (!back || back->profile != (parsed->profile & 7) || back->levelIdx != parsed->levelIdx ||
            back->configObus.size() != obu.whole.size())
          __builtin_trap();
      }
    }
  }
  if (end != size || header != *has) __builtin_trap();
  return 0;
}
