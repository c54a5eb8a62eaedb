#pragma once
// Small helpers shared by the H.264 tests.

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/bytes.h"

namespace h264test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes readFixture(const std::string& name) {
  std::ifstream in(std::string(FEEDGATE_TESTDATA) + "/h264/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A NAL unit of `size` bytes: header byte `header`, then a counting pattern.
inline Bytes nal(std::uint8_t header, std::size_t size) {
  Bytes b(size);
  if (size > 0) b[0] = header;
  for (std::size_t i = 1; i < size; ++i) b[i] = static_cast<std::uint8_t>(i * 7 + size);
  return b;
}

inline void appendU16(Bytes& b, std::size_t v) {
  b.push_back(static_cast<std::uint8_t>(v >> 8));
  b.push_back(static_cast<std::uint8_t>(v));
}

inline void appendU32(Bytes& b, std::size_t v) {
  appendU16(b, v >> 16);
  appendU16(b, v & 0xFFFF);
}

}  // namespace h264test

namespace h264test {

// MSB-first bit writer with Exp-Golomb codes, for building parameter sets.
class BitWriter {
 public:
  void u(unsigned n, std::uint32_t v) {
    for (unsigned i = 0; i < n; ++i) bits_.push_back((v >> (n - 1 - i)) & 1);
  }
  void ue(std::uint32_t v) {
    std::uint64_t x = std::uint64_t{v} + 1;
    unsigned len = 0;
    while ((x >> len) > 1) ++len;
    u(len, 0);
    u(len + 1, static_cast<std::uint32_t>(x));
  }
  // With the stop bit and zero alignment; no emulation prevention needed for
  // the small values the tests use.
  Bytes rbsp() const {
    std::vector<int> b = bits_;
    b.push_back(1);
    while (b.size() % 8) b.push_back(0);
    Bytes out;
    for (std::size_t i = 0; i < b.size(); i += 8) {
      std::uint8_t v = 0;
      for (int k = 0; k < 8; ++k) v = static_cast<std::uint8_t>(v << 1 | b[i + k]);
      out.push_back(v);
    }
    return out;
  }

 private:
  std::vector<int> bits_;
};

// A baseline SPS without VUI: profile 66, the given id and size in macroblocks.
inline Bytes baselineSps(std::uint32_t id, std::uint32_t widthMbs = 20, std::uint32_t heightMbs = 15) {
  BitWriter w;
  w.u(8, 66);
  w.u(8, 0xC0);
  w.u(8, 30);
  w.ue(id);
  w.ue(0);  // log2_max_frame_num_minus4
  w.ue(2);  // pic_order_cnt_type
  w.ue(1);  // max_num_ref_frames
  w.u(1, 0);
  w.ue(widthMbs - 1);
  w.ue(heightMbs - 1);
  w.u(1, 1);  // frame_mbs_only_flag
  w.u(1, 1);
  w.u(1, 0);  // no cropping
  w.u(1, 0);  // no VUI
  Bytes out = {0x67};
  Bytes r = w.rbsp();
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

inline Bytes pps(std::uint32_t ppsId, std::uint32_t spsId) {
  BitWriter w;
  w.ue(ppsId);
  w.ue(spsId);
  w.u(1, 0);  // entropy_coding_mode_flag (the rest is not read)
  Bytes out = {0x68};
  Bytes r = w.rbsp();
  out.insert(out.end(), r.begin(), r.end());
  return out;
}

// AVCDecoderConfigurationRecord with the given lists.
inline Bytes decoderConfig(const std::vector<Bytes>& spsList, const std::vector<Bytes>& ppsList) {
  Bytes r = {0x01, 0x64, 0x00, 0x1F, 0xFF};
  r.push_back(static_cast<std::uint8_t>(0xE0 | spsList.size()));
  for (const auto& s : spsList) {
    appendU16(r, s.size());
    r.insert(r.end(), s.begin(), s.end());
  }
  r.push_back(static_cast<std::uint8_t>(ppsList.size()));
  for (const auto& p : ppsList) {
    appendU16(r, p.size());
    r.insert(r.end(), p.begin(), p.end());
  }
  return r;
}

inline Bytes bytesOf(const base::SharedBytes& b) { return Bytes(b.data(), b.data() + b.size()); }

}  // namespace h264test
