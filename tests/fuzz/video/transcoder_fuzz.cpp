// The re-encoder's transcoder fed as a publisher session feeds it (records as
// in media_records.h, at most 16 per input): kind 0 is an AVC decoder
// configuration record, any other kind an access unit (AVCC) at the record's
// time, flag 1 a key frame, flag 2 a picture-loss request before it. An
// error ends the input, as it ends the re-encoder. What comes out has
// non-empty units, SPS and PPS in front of every key frame, an IDR slice in
// key frames only, and the time of a picture that went in.
//
// Inputs with an SPS above 1920x1088 (or one that the SPS reader refuses,
// which libavcodec may still take) are left out until the transcoder bounds
// the picture size itself: with a 16384x8192 SPS libavcodec and x264
// allocated over 2 GB for four small access units.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "h264/avcc.h"
#include "h264/decoder_config.h"
#include "h264/nal_unit.h"
#include "h264/param_set_cache.h"
#include "h264/sps.h"
#include "media_records.h"
#include "video/transcoder.h"

namespace {

constexpr std::size_t kMaxRecords = 16;
constexpr std::uint8_t kKeyFrame = 1;
constexpr std::uint8_t kKeyFrameNow = 2;

constexpr std::uint32_t kMaxCodedWidth = 1920;
constexpr std::uint32_t kMaxCodedHeight = 1088;

bool smallSps(std::span<const std::uint8_t> nal) {
  const auto sps = h264::parseSps(nal);
  if (!sps) return false;
  const std::uint32_t mapUnitRows = sps->frameMbsOnly ? 1 : 2;
  return sps->widthInMbs * 16 <= kMaxCodedWidth && sps->heightInMapUnits * mapUnitRows * 16 <= kMaxCodedHeight;
}

// Every SPS the decoder will see in `unit`: the unit itself, and whatever
// follows a start code inside it (the transcoder hands the decoder Annex B).
bool onlySmallSps(std::span<const std::uint8_t> unit) {
  std::size_t start = 0;
  for (;;) {
    std::size_t next = start;
    while (next + 3 <= unit.size() && !(unit[next] == 0 && unit[next + 1] == 0 && unit[next + 2] == 1)) ++next;
    const auto nal = unit.subspan(start, std::min(next, unit.size()) - start);
    if (!nal.empty() && h264::nalType(nal[0]) == h264::kNalSps && !smallSps(nal)) return false;
    if (next + 3 > unit.size()) return true;
    start = next + 3;
  }
}

// What the decoder gets from this input: the SPS cached from the configs
// (put in front of key frames) and those in the access units.
bool onlySmallPictures(const std::vector<fuzz::MediaRecord>& records) {
  h264::ParamSetCache cache;
  for (const auto& r : records) {
    if (r.kind == 0) {
      (void)h264::updateFromDecoderConfig(r.payload, cache);
      if (!onlySmallSps(cache.sps.span())) return false;
      continue;
    }
    auto units = h264::splitAvcc(base::SharedBytes(base::Buffer(r.payload.begin(), r.payload.end())));
    if (!units) continue;
    for (const auto& u : *units)
      if (!onlySmallSps(u.span())) return false;
  }
  return true;
}

bool startsWith(const std::string& s, const char* prefix) { return s.rfind(prefix, 0) == 0; }

bool isTranscoderError(const std::string& m) {
  return m == "cannot allocate the H.264 decoder" || m == "cannot open the H.264 decoder" ||
         m == "unknown x264 preset" || m == "x264 cannot make High profile" || startsWith(m, "x264 cannot encode ") ||
         m == "cannot convert the pictures to 8-bit 4:2:0" || m == "cannot allocate a picture" ||
         m == "x264 failed to encode a picture" || m == "x264 made an unreadable access unit";
}

void check(const video::EncodedAccessUnit& au, const std::set<std::int64_t>& ptsIn) {
  if (au.units.empty() || !ptsIn.contains(au.ptsNs)) __builtin_trap();
  bool idr = false;
  for (const auto& u : au.units) {
    if (u.empty()) __builtin_trap();
    idr = idr || h264::nalType(u[0]) == h264::kNalSliceIdr;
  }
  if (idr != au.keyFrame) __builtin_trap();
  if (au.keyFrame && (au.units.size() < 3 || h264::nalType(au.units[0][0]) != h264::kNalSps ||
                      h264::nalType(au.units[1][0]) != h264::kNalPps))
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto records = fuzz::readRecords(std::span(data, size), kMaxRecords);
  if (!onlySmallPictures(records)) return 0;
  // One slice thread: the input decides what runs, not the scheduler.
  auto transcoder = video::newH264Transcoder({.threads = 1});
  if (!transcoder) __builtin_trap();
  std::set<std::int64_t> ptsIn;
  std::vector<video::EncodedAccessUnit> out;
  for (const auto& r : records) {
    if (r.kind == 0) {
      (void)(*transcoder)->configure(r.payload);  // the session has checked it before
      continue;
    }
    video::AccessUnit au;
    au.data = base::SharedBytes(base::Buffer(r.payload.begin(), r.payload.end()));
    au.dtsNs = std::int64_t{r.timeMs} * 1'000'000;
    au.ptsNs = au.dtsNs + std::int64_t{r.compositionMs} * 1'000'000;
    au.keyFrame = (r.flags & kKeyFrame) != 0;
    ptsIn.insert(au.ptsNs);
    out.clear();
    auto st = (*transcoder)->transcode(au, (r.flags & kKeyFrameNow) != 0, out);
    for (const auto& encoded : out) check(encoded, ptsIn);
    if (!st) {
      if (!isTranscoderError(st.error().message())) __builtin_trap();
      break;
    }
  }
  return 0;
}
