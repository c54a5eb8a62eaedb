/*
 * Cuts a byte buffer into OBUs by reading each header and its optional size field, handing out
 * views that share the buffer. ObuReader::next() does all the parsing and keeps the position;
 * splitObus and hasObu loop over it until it reports an error or the end. startsKeyFrame works on
 * the split result and looks only at the first frame header's leading bits.
 */
#include "av1/obu.h"

namespace av1 {

namespace {

constexpr std::uint8_t kForbiddenBit = 0x80;
constexpr std::uint8_t kExtensionFlag = 0x04;
constexpr std::uint8_t kHasSizeField = 0x02;
constexpr std::size_t kMaxLeb128Bytes = 8;

}  // namespace

base::Result<std::optional<Obu>> ObuReader::next() {
  const std::uint8_t* d = data_.data();
  const std::size_t size = data_.size();
  if (at_ >= size) return std::nullopt;
  const std::size_t start = at_;
  std::size_t at = at_;
  const std::uint8_t header = d[at++];
  if (header & kForbiddenBit) return base::failf("AV1 OBUs: forbidden bit set at byte %d", start);
  if (header & kExtensionFlag) {
    if (at == size) return base::failf("AV1 OBUs: ends in a header at byte %d", start);
    ++at;
  }
  // Without a size field the OBU takes everything left, so it can only be the last one.
  std::size_t length = size - at;
  if (header & kHasSizeField) {
    std::uint64_t value = 0;
    for (std::size_t i = 0;; ++i) {
      if (i == kMaxLeb128Bytes) return base::failf("AV1 OBUs: size field too long at byte %d", start);
      if (at == size) return base::failf("AV1 OBUs: ends in a size at byte %d", start);
      const std::uint8_t b = d[at++];
      // Each byte adds seven bits, lowest group first: 0x85 0x01 gives 5 + (1 << 7) = 133.
      value |= std::uint64_t{b & 0x7Fu} << (7 * i);
      if (!(b & 0x80)) break;
    }
    // Comparing with the bytes left, rather than adding to the position, cannot overflow on a huge
    // value, and it makes the narrowing below lossless.
    if (value > size - at) return base::failf("AV1 OBUs: an OBU runs past the end at byte %d", start);
    length = static_cast<std::size_t>(value);
  }
  Obu obu;
  obu.type = (header >> 3) & 0x0F;
  obu.payload = data_.sub(at, length);
  // The position moves only on success, so calling again after an error reports the same error.
  at_ = at + length;
  obu.whole = data_.sub(start, at_ - start);
  return obu;
}

base::Result<std::vector<Obu>> splitObus(const base::SharedBytes& data) {
  std::vector<Obu> obus;
  ObuReader reader(data);
  for (;;) {
    auto obu = reader.next();
    if (!obu) return tl::unexpected(obu.error());
    if (!*obu) return obus;
    if (obus.size() == kMaxObus) return base::failf("AV1 OBUs: more than %d", kMaxObus);
    obus.push_back(std::move(**obu));
  }
}

base::Result<bool> hasObu(const base::SharedBytes& data, std::uint8_t type) {
  ObuReader reader(data);
  for (;;) {
    auto obu = reader.next();
    if (!obu) return tl::unexpected(obu.error());
    if (!*obu) return false;
    // Stops at the first match, so damage further on goes unreported.
    if ((*obu)->type == type) return true;
  }
}

bool startsKeyFrame(const std::vector<Obu>& obus, bool reducedStillPicture) {
  for (const auto& obu : obus) {
    if (obu.type != kObuFrameHeader && obu.type != kObuFrame) continue;
    // Such frame headers do not carry the bits tested below, so this has to come first.
    if (reducedStillPicture) return true;
    if (obu.payload.empty()) return false;
    // show_existing_frame (1 bit), then frame_type (2 bits), 0 being KEY_FRAME.
    return (obu.payload[0] & 0xE0) == 0;
  }
  return false;
}

}  // namespace av1
