#pragma once
// Reading the AV1 codec configuration record (av1C, as ISOBMFF carries it)
// that an enhanced-RTMP av01 sequence start carries.

#include <cstdint>
#include <string>

#include "base/bytes.h"
#include "base/result.h"

namespace av1 {

struct CodecConfig {
  std::uint8_t profile = 0;   // seq_profile: 0 Main, 1 High, 2 Professional
  std::uint8_t levelIdx = 0;  // seq_level_idx_0: 8 is level 4.0
  bool highTier = false;
  std::uint8_t bitDepth = 8;  // 8, 10 or 12
  bool monochrome = false;
  // configOBUs: usually the sequence header OBU, possibly metadata OBUs;
  // may be empty (then the key frames carry the sequence header).
  base::SharedBytes configObus;
};

// Fails with "AV1 codec configuration: ..." when the record is shorter
// than its 4 fixed bytes or its marker and version are not 1.
base::Result<CodecConfig> parseCodecConfig(const base::SharedBytes& record);

// A record for a stream that carries its sequence header in-band: the
// fields as the header says, the header OBU (`sequenceHeaderObu`, whole) as
// its configOBUs. Fails with "AV1 codec configuration: ..." when the OBU is
// no sequence header or its header does not parse.
base::Result<base::Buffer> buildCodecConfig(const base::SharedBytes& sequenceHeaderObu);

std::string profileName(std::uint8_t profile);  // "Main", "High", "Professional", "profile N"
std::string levelName(std::uint8_t levelIdx);   // "4.0", "5.1", "unconstrained" (31)

}  // namespace av1
