/*
 * Walks the record front to back with a bounds-checked reader: the SPS count and its sets, then
 * the PPS count and its sets. Views of the readable sets are gathered by id in a local store. The
 * cache is written only after both lists were read, which is what keeps it unchanged when a read
 * fails on the way.
 */
#include "h264/decoder_config.h"

#include <map>
#include <optional>

#include "h264/nal_unit.h"
#include "h264/pps.h"
#include "h264/sps.h"

namespace h264 {

namespace {

// configurationVersion, AVCProfileIndication, profile_compatibility,
// AVCLevelIndication, lengthSizeMinusOne: none of them is used (access units
// are always split with 4-byte lengths).
constexpr std::size_t kSkippedHeaderBytes = 5;
// The upper three bits of the SPS count byte are not part of the count: 0xE1 means one set. The
// PPS count uses its whole byte.
constexpr std::uint8_t kSpsCountMask = 0x1F;

class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> d) : d_(d) {}

  base::Result<std::uint8_t> u8() {
    if (pos_ + 1 > d_.size()) return base::failf("PIOFailed(%d)", pos_);
    return d_[pos_++];
  }
  base::Result<std::uint16_t> u16() {
    if (pos_ + 2 > d_.size()) return base::failf("PIOFailed(%d)", pos_);
    std::uint16_t v = static_cast<std::uint16_t>(d_[pos_] << 8 | d_[pos_ + 1]);
    pos_ += 2;
    return v;
  }
  base::Result<std::span<const std::uint8_t>> bytes(std::size_t n) {
    // After seek() the position can lie beyond the end, so it is tested first; otherwise the
    // subtraction would wrap and let almost any n through.
    if (pos_ > d_.size() || n > d_.size() - pos_) return base::failf("PIOFailed(%d)", pos_);
    auto s = d_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // A record too short for the skipped header fails at the first count.
  void seek(std::size_t at) { pos_ = at; }

 private:
  std::span<const std::uint8_t> d_;
  std::size_t pos_ = 0;
};

struct Stored {
  std::map<std::uint32_t, std::span<const std::uint8_t>> sps;
  std::map<std::uint32_t, std::span<const std::uint8_t>> pps;
};

void sortParameterSet(std::span<const std::uint8_t> nal, Stored& stored) {
  // A zero length in the record gives an empty span, and nal[0] below needs a byte.
  if (nal.empty()) return;
  switch (nalType(nal[0])) {
    case kNalSps:
      if (auto sps = parseSps(nal)) stored.sps[sps->id] = nal;
      break;
    case kNalPps:
      if (auto ids = parsePpsIds(nal)) stored.pps[ids->ppsId] = nal;
      break;
    default:
      break;
  }
}

base::Status readParameterSets(RecordReader& r, std::size_t count, Stored& stored) {
  for (std::size_t i = 0; i < count; ++i) {
    auto len = r.u16();
    if (!len) return tl::unexpected(len.error());
    auto nal = r.bytes(*len);
    if (!nal) return tl::unexpected(nal.error());
    sortParameterSet(*nal, stored);
  }
  return {};
}

// Copies the bytes, since the spans point into the caller's record. An empty result clears the
// cached entry.
base::SharedBytes copyOfIdZero(const std::map<std::uint32_t, std::span<const std::uint8_t>>& m) {
  auto it = m.find(0);
  if (it == m.end()) return {};
  return base::SharedBytes(base::Buffer(it->second.begin(), it->second.end()));
}

}  // namespace

base::Status updateFromDecoderConfig(std::span<const std::uint8_t> record, ParamSetCache& cache) {
  RecordReader r(record);
  r.seek(kSkippedHeaderBytes);
  Stored stored;

  auto spsCount = r.u8();
  if (!spsCount) return tl::unexpected(spsCount.error());
  if (auto st = readParameterSets(r, *spsCount & kSpsCountMask, stored); !st) return st;
  auto ppsCount = r.u8();
  if (!ppsCount) return tl::unexpected(ppsCount.error());
  if (auto st = readParameterSets(r, *ppsCount, stored); !st) return st;
  // Whatever follows (the high-profile chroma fields, SPS extensions) is not needed.

  if (!stored.sps.empty()) cache.sps = copyOfIdZero(stored.sps);
  // With no readable PPS in the record, the one cached earlier stays, even if the SPS was just
  // replaced.
  if (!stored.pps.empty()) cache.pps = copyOfIdZero(stored.pps);
  return {};
}

}  // namespace h264
