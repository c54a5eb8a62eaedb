#pragma once
// AV1 open bitstream units in the low-overhead format that av01 coded frames
// and the configuration record's configOBUs use: each OBU has a header
// byte, an optional extension byte and (here nearly always) a LEB128 size.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"
#include "base/result.h"

namespace av1 {

inline constexpr std::uint8_t kObuSequenceHeader = 1;
inline constexpr std::uint8_t kObuTemporalDelimiter = 2;
inline constexpr std::uint8_t kObuFrameHeader = 3;
inline constexpr std::uint8_t kObuFrame = 6;

// More OBUs than a temporal unit of any real stream holds (a few headers
// and tile groups): splitObus refuses the data rather than keep them all.
inline constexpr std::size_t kMaxObus = 1024;

struct Obu {
  std::uint8_t type = 0;
  base::SharedBytes whole;    // header, size and payload: what a decoder is given
  base::SharedBytes payload;
};

// One OBU after the other, as views into `data`, allocating nothing. An OBU
// without a size field takes the rest of the data. next() fails with
// "AV1 OBUs: ..." on a set forbidden bit, a size that runs past the end or
// a LEB128 longer than 8 bytes; nullopt at the end.
class ObuReader {
 public:
  explicit ObuReader(base::SharedBytes data) : data_(std::move(data)) {}
  base::Result<std::optional<Obu>> next();

 private:
  base::SharedBytes data_;
  std::size_t at_ = 0;
};

// All of them, at most kMaxObus; empty data gives none.
base::Result<std::vector<Obu>> splitObus(const base::SharedBytes& data);

// Whether `data` holds an OBU of `type`; the same errors.
base::Result<bool> hasObu(const base::SharedBytes& data, std::uint8_t type);

// Whether the first frame header among `obus` (a frame header OBU or a
// frame OBU) begins a key frame: a new frame (not one shown again) of frame
// type KEY_FRAME, or any frame under a reduced still-picture sequence
// header. False without a frame header.
bool startsKeyFrame(const std::vector<Obu>& obus, bool reducedStillPicture);

}  // namespace av1
