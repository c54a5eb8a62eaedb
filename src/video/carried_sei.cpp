/*
 * Reads only the NAL header and the first message's payload type, so later messages in the same
 * unit do not count.
 */
#include "video/carried_sei.h"

namespace video {

namespace {
constexpr std::uint8_t kNalSei = 6;
constexpr std::uint32_t kSeiUserDataRegistered = 4;
constexpr std::uint32_t kSeiUserDataUnregistered = 5;
}  // namespace

bool isCarriedSei(std::span<const std::uint8_t> nal) {
  if (nal.size() < 2 || (nal[0] & 0x1F) != kNalSei) return false;
  std::uint32_t payloadType = 0;
  std::size_t i = 1;
  // Each FF adds 255 and the first other byte ends the sum: FF 05 is type 260, not 5.
  while (i < nal.size() && nal[i] == 0xFF) {
    payloadType += 0xFF;
    ++i;
  }
  // Input such as 06 FF ends before the type does.
  if (i >= nal.size()) return false;
  payloadType += nal[i];
  return payloadType == kSeiUserDataRegistered || payloadType == kSeiUserDataUnregistered;
}

}  // namespace video
