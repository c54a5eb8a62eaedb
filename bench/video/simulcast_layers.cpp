// feedgate_simulcast_layers FEED OUT_PREFIX [--rate LAYER BPS]...
//
// Reads FEED's H.264 (libavformat) and makes its lower simulcast layers
// through a LayerEncoder, as fast as the machine goes (nothing dropped for
// lag): OUT_PREFIX-0.h264 (half size) and OUT_PREFIX-1.h264 (quarter), Annex
// B. --rate sets a layer's rate before the first unit; without, its share of
// the feed's measured rate. Prints a JSON line: units in, units and key
// frames out per layer, the feed's seconds.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "video/layer_encoder.h"

namespace {

// One layer's output and its tallies. Its index in main's vector is the layer number: the sink
// picks the entry by au.layer, and main reads the counts only after finish().
struct LayerFile {
  std::FILE* out = nullptr;
  std::uint64_t units = 0;
  std::uint64_t keyFrames = 0;
};

int usage() {
  std::fprintf(stderr, "usage: feedgate_simulcast_layers FEED OUT_PREFIX [--rate LAYER BPS]...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  // Zero stands for no --rate given; the loop before the first unit skips such layers and leaves
  // them their default share.
  std::vector<std::int64_t> rates(video::kLowerLayers, 0);
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    // Both values must follow the flag: with "FEED OUT --rate 0", i is 3 and argc 5, so 3 + 2 >= 5
    // ends in the usage text.
    if (arg != "--rate" || i + 2 >= argc) return usage();
    // The cast also turns a negative number into a huge one, so the single upper bound check below
    // rejects it.
    const auto layer = static_cast<std::size_t>(std::atoi(argv[++i]));
    if (layer >= video::kLowerLayers) return usage();
    rates[layer] = std::strtoll(argv[++i], nullptr, 10);
  }

  AVFormatContext* format = nullptr;
  if (avformat_open_input(&format, argv[1], nullptr, nullptr) < 0 || avformat_find_stream_info(format, nullptr) < 0) {
    std::fprintf(stderr, "cannot read %s\n", argv[1]);
    return 1;
  }
  const int stream = av_find_best_stream(format, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  if (stream < 0 || format->streams[stream]->codecpar->codec_id != AV_CODEC_ID_H264) {
    std::fprintf(stderr, "no H.264 in %s\n", argv[1]);
    return 1;
  }
  const AVCodecParameters* par = format->streams[stream]->codecpar;
  const AVRational tb = format->streams[stream]->time_base;
  const base::SharedBytes record(base::Buffer(par->extradata, par->extradata + par->extradata_size));

  // Sized once and never resized, since the sink keeps a reference to it and runs on another
  // thread.
  std::vector<LayerFile> files(video::kLowerLayers);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string path = std::string(argv[2]) + "-" + std::to_string(i) + ".h264";
    files[i].out = std::fopen(path.c_str(), "wb");
    if (files[i].out == nullptr) return 1;
  }
  // Called on the encoder's thread only.
  auto sink = [&files](video::EncodedAccessUnit&& au) {
    // Annex B puts a start code before each NAL unit; the unit's own bytes follow unchanged.
    static const std::uint8_t kStart[4] = {0, 0, 0, 1};
    LayerFile& f = files[static_cast<std::size_t>(au.layer)];
    for (const auto& n : au.units) {
      std::fwrite(kStart, 1, 4, f.out);
      std::fwrite(n.data(), 1, n.size(), f.out);
    }
    ++f.units;
    f.keyFrames += au.keyFrame;
    return true;
  };
  video::LayerEncoderOptions options;
  // One hour in nanoseconds. Reading a file outruns encoding, so the bounds are set far above live
  // use: 65,536 units are about 18 minutes at 60 fps, and the bytes may reach 1 GiB.
  options.bounds.maxLagNs = 3600'000'000'000;
  options.bounds.maxQueued = 1 << 16;
  options.bounds.maxQueuedBytes = std::size_t{1} << 30;
  auto encoder = video::LayerEncoder::create(video::SourceCodec::H264, sink, {}, options);
  if (!encoder) {
    std::fprintf(stderr, "%s\n", encoder.error().message().c_str());
    return 1;
  }
  (*encoder)->configure(record);
  for (std::size_t i = 0; i < rates.size(); ++i)
    if (rates[i] > 0) (*encoder)->setTarget(i, rates[i]);

  AVPacket* packet = av_packet_alloc();
  std::uint64_t in = 0;
  std::int64_t firstNs = -1, lastNs = 0;
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == stream) {
      video::AccessUnit au;
      // Copied, because av_packet_unref below gives up the packet's data while the encoder may
      // still have the unit queued.
      au.data = base::SharedBytes(base::Buffer(packet->data, packet->data + packet->size));
      // From the stream's time base to nanoseconds: with a base of 1/1000, a dts of 40 becomes
      // 40,000,000.
      au.dtsNs = av_rescale_q(packet->dts, tb, AVRational{1, 1'000'000'000});
      au.ptsNs = av_rescale_q(packet->pts, tb, AVRational{1, 1'000'000'000});
      au.keyFrame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      if (firstNs < 0) firstNs = au.dtsNs;
      lastNs = au.dtsNs;
      ++in;
      (*encoder)->push(std::move(au));
    }
    // Runs for packets of other streams too, as av_read_frame hands out a new reference each time.
    av_packet_unref(packet);
  }
  (*encoder)->finish();
  if (auto failure = (*encoder)->failure()) std::fprintf(stderr, "%s\n", failure->message().c_str());
  av_packet_free(&packet);
  avformat_close_input(&format);
  // Only after finish(), since the sink writes to these files.
  for (auto& f : files) std::fclose(f.out);
  const double span = static_cast<double>(lastNs - firstNs) / 1e9;
  // The span from first to last dts lacks the last unit's duration, so it is stretched by in / (in
  // - 1): 50 units at 25 fps span 1.96 s, and 1.96 * 50 / 49 gives 2 s. Fewer than two units give
  // 0, which also avoids dividing by zero.
  const double seconds = in > 1 ? span * static_cast<double>(in) / static_cast<double>(in - 1) : 0;
  std::printf("{\"units_in\": %" PRIu64 ", \"layers\": [", in);
  for (std::size_t i = 0; i < files.size(); ++i)
    std::printf("%s{\"units\": %" PRIu64 ", \"key_frames\": %" PRIu64 "}", i ? ", " : "", files[i].units,
                files[i].keyFrames);
  std::printf("], \"seconds\": %.3f}\n", seconds);
  return 0;
}
