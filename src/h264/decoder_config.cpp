/*
 * Converts between the decoder configuration record and parameter sets. Reading moves a
 * bounds-checked cursor over the SPS list and then the PPS list, sorts the units into maps of
 * views, and touches the cache only after the whole walk has succeeded. Building checks its input
 * and adds up the size first, then writes the header and both lists with 16-bit lengths.
 */
#include "h264/decoder_config.h"

#include <initializer_list>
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
constexpr std::uint8_t kSpsCountMask = 0x1F;

class RecordReader {
 public:
  explicit RecordReader(std::span<const std::uint8_t> d) : d_(d) {}

  // The position moves only on success, so an error reports where the field began.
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
    // seek() accepts any position, so pos_ is compared first; otherwise d_.size() - pos_ could
    // wrap to a huge value.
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

// These spans point into the record and must not outlive it; copyOfIdZero() makes the owned copy
// for the cache.
struct Stored {
  std::map<std::uint32_t, std::span<const std::uint8_t>> sps;
  std::map<std::uint32_t, std::span<const std::uint8_t>> pps;
};

void sortParameterSet(std::span<const std::uint8_t> nal, Stored& stored) {
  // A zero length is valid in the record, and nal[0] would then read past the span.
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

// Truncation stops the walk with an error, while a unit that merely can't be parsed is skipped and
// the next one is read.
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
  // The count shares its byte with three reserved bits: 0xE1 & 0x1F is 1. The PPS count below uses
  // its whole byte.
  if (auto st = readParameterSets(r, *spsCount & kSpsCountMask, stored); !st) return st;
  auto ppsCount = r.u8();
  if (!ppsCount) return tl::unexpected(ppsCount.error());
  if (auto st = readParameterSets(r, *ppsCount, stored); !st) return st;
  // Whatever follows (the high-profile chroma fields, SPS extensions) is not needed.

  if (!stored.sps.empty()) cache.sps = copyOfIdZero(stored.sps);
  // No readable PPS keeps the cached one; PPSs without an id 0 replace it with an empty value.
  if (!stored.pps.empty()) cache.pps = copyOfIdZero(stored.pps);
  return {};
}

base::Result<base::Buffer> buildDecoderConfig(std::span<const std::span<const std::uint8_t>> sps,
                                              std::span<const std::span<const std::uint8_t>> pps) {
  // The limits are what the fields can hold: a 5-bit count, an 8-bit count and a 16-bit length.
  constexpr std::size_t kMaxSps = 31, kMaxPps = 255, kMaxSetSize = 0xFFFF;
  if (sps.empty()) return base::fail("no SPS");
  if (pps.empty()) return base::fail("no PPS");
  // Bytes 1 to 3 of the first SPS are copied into the header below.
  if (sps.front().size() < 4) return base::fail("SPS too short");
  if (sps.size() > kMaxSps || pps.size() > kMaxPps) return base::fail("too many parameter sets");
  // Five header bytes and two counts; each set adds its length field. A 10-byte SPS and a 4-byte
  // PPS make 7 + 12 + 6 = 25.
  std::size_t total = 7;
  for (const auto& list : {sps, pps}) {
    for (const auto& set : list) {
      if (set.size() > kMaxSetSize) return base::fail("parameter set too large");
      total += 2 + set.size();
    }
  }
  const auto& first = sps.front();
  base::Buffer out;
  out.reserve(total);
  // Version 1; profile_idc, the constraint flags and level_idc as the SPS
  // has them; lengthSizeMinusOne 3 with its six reserved 1 bits.
  for (std::uint8_t b : {std::uint8_t{1}, first[1], first[2], first[3], std::uint8_t{0xFF}}) out.push_back(b);
  auto append = [&out](std::span<const std::span<const std::uint8_t>> list) {
    for (const auto& set : list) {
      out.push_back(static_cast<std::uint8_t>(set.size() >> 8));
      out.push_back(static_cast<std::uint8_t>(set.size()));
      out.insert(out.end(), set.begin(), set.end());
    }
  };
  out.push_back(static_cast<std::uint8_t>(0xE0 | sps.size()));  // three reserved 1 bits
  append(sps);
  out.push_back(static_cast<std::uint8_t>(pps.size()));
  append(pps);
  return out;
}

}  // namespace h264
