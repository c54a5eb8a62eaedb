// Writes the transcoder target's seeds from FLV files (small ffmpeg encodes,
// see make_seeds.sh): video_seed_corpus CORPUS_DIR FLV... Each file gives
// one seed, its decoder configuration record and access units as records
// (media_records.h); the first two files give one more, a picture-size
// change: the first file's start, then the second one's.
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include "media_records.h"
#include "rtmp/flv_file.h"

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

namespace {

constexpr std::size_t kMaxSeed = 8192;
constexpr std::size_t kMaxRecords = 16;  // what the target reads
constexpr std::uint8_t kKeyFrame = 1;
constexpr std::uint8_t kKeyFrameNow = 2;

void write(const fs::path& dir, const std::string& name, const Bytes& bytes) {
  if (bytes.size() > kMaxSeed) {
    std::cerr << name << ": " << bytes.size() << " bytes, not written\n";
    return;
  }
  fs::create_directories(dir);
  std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The config and up to `units` access units; a picture-loss request on the
// third (a P frame in these encodes).
Bytes records(const std::vector<rtmp::MediaPacket>& packets, std::size_t units, Bytes out = {}) {
  std::int64_t prevMs = 0;
  std::size_t n = 0;
  for (const auto& p : packets) {
    if (p.kind == rtmp::kH264DecoderConfig) fuzz::appendRecord(out, 0, 0, 0, 0, p.data.span());
    if (p.kind != rtmp::kH264AccessUnit || n == units) continue;
    const std::int64_t ms = p.timeNs / 1'000'000;
    const auto flags = static_cast<std::uint8_t>((p.keyFrame ? kKeyFrame : 0) | (n == 2 ? kKeyFrameNow : 0));
    fuzz::appendRecord(out, 1, flags, static_cast<std::int16_t>(n == 0 ? 0 : ms - prevMs),
                       static_cast<std::int16_t>(p.compositionOffsetNs / 1'000'000), p.data.span());
    prevMs = ms;
    ++n;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: video_seed_corpus CORPUS_DIR FLV...\n";
    return 2;
  }
  const fs::path dir = fs::path(argv[1]) / "video_transcoder";
  std::vector<std::vector<rtmp::MediaPacket>> files;
  for (int i = 2; i < argc; ++i) {
    files.push_back(rtmp::readFlvFile(argv[i]));
    write(dir, fs::path(argv[i]).stem().string(), records(files.back(), kMaxRecords - 1));
  }
  if (files.size() >= 2)
    write(dir, "size-change", records(files[1], kMaxRecords / 2 - 1, records(files[0], kMaxRecords / 2 - 1)));
  return 0;
}
