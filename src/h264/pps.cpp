#include "h264/pps.h"

#include "h264/bit_reader.h"
#include "h264/nal_unit.h"

namespace h264 {

namespace {
constexpr std::uint32_t kMaxPpsId = 255;
constexpr std::uint32_t kMaxSpsId = 31;
// Two ue(v) codes of at most 2 x 17 bits each fit in this many bytes.
constexpr std::size_t kIdBytes = 9;
}  // namespace

base::Result<PpsIds> parsePpsIds(std::span<const std::uint8_t> nal) {
  if (nal.empty() || nalType(nal[0]) != kNalPps) return base::fail("not a PPS");
  // Only the first bytes are needed; do not unescape a long unit for them.
  auto head = nal.subspan(1, std::min(nal.size() - 1, kIdBytes + 2));
  const std::vector<std::uint8_t> rbsp = unescapeRbsp(head);
  BitReader r(rbsp);
  auto pps = r.ue();
  auto sps = pps ? r.ue() : std::nullopt;
  if (!pps || !sps) return base::fail("PPS truncated");
  if (*pps > kMaxPpsId || *sps > kMaxSpsId) return base::fail("PPS id out of range");
  return PpsIds{*pps, *sps};
}

}  // namespace h264
