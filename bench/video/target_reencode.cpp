// feedgate_target_reencode FEED OUT.h264 [--hold] [--rate BPS] [--width W] [--height H]
//
// Reads FEED's H.264 (libavformat) and writes what a viewer would get, as
// Annex B: with --hold, the feed held at the target from its first unit
// through OnDemandKeyFrames (forwarded until the stretch starts, then
// re-encoded across the encoder's key frames); without, the whole feed
// through a Reencoder, as a feed with B-frames is today (the target, if
// any, set before the first unit). As fast as the machine goes: nothing is
// dropped for lag. Prints a JSON line: units in and out, key frames out,
// bytes out, the feed's seconds.

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

extern "C" {
#include <libavformat/avformat.h>
}

#include "h264/avcc.h"
#include "h264/decoder_config.h"
#include "video/on_demand_key_frames.h"
#include "video/reencoder.h"

namespace {

struct Writer {
  std::FILE* out = nullptr;
  std::mutex mu;
  std::uint64_t units = 0;
  std::uint64_t keyFrames = 0;
  std::uint64_t bytes = 0;

  void unit(const std::vector<base::SharedBytes>& nals, bool keyFrame) {
    static const std::uint8_t kStart[4] = {0, 0, 0, 1};
    std::lock_guard lock(mu);
    for (const auto& n : nals) {
      std::fwrite(kStart, 1, 4, out);
      std::fwrite(n.data(), 1, n.size(), out);
      bytes += n.size() + 4;
    }
    ++units;
    keyFrames += keyFrame;
  }
};

int usage() {
  std::fprintf(stderr, "usage: feedgate_target_reencode FEED OUT.h264 [--hold] [--rate BPS] [--width W] [--height H]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  video::EncodeTarget target;
  bool hold = false;
  for (int i = 3; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--hold") {
      hold = true;
    } else if (i + 1 < argc && arg == "--rate") {
      target.bitrateBps = std::strtoll(argv[++i], nullptr, 10);
    } else if (i + 1 < argc && arg == "--width") {
      target.width = std::atoi(argv[++i]);
    } else if (i + 1 < argc && arg == "--height") {
      target.height = std::atoi(argv[++i]);
    } else {
      return usage();
    }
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
  h264::ParamSetCache params;
  if (!h264::updateFromDecoderConfig(record.span(), params) || params.sps.empty() || params.pps.empty()) {
    std::fprintf(stderr, "no usable avcC in %s\n", argv[1]);
    return 1;
  }

  Writer writer;
  writer.out = std::fopen(argv[2], "wb");
  if (writer.out == nullptr) return 1;
  auto sink = [&writer](video::EncodedAccessUnit&& au) {
    writer.unit(au.units, au.keyFrame);
    return true;
  };

  std::unique_ptr<video::OnDemandKeyFrames> onDemand;
  std::unique_ptr<video::Reencoder> reencoder;
  constexpr std::int64_t kNoLagBound = 3600'000'000'000;
  if (hold) {
    video::OnDemandOptions options;
    options.maxLagNs = kNoLagBound;
    options.maxKeptUnits = 1 << 16;  // also what the stretch's queue takes beyond its own
    onDemand = std::make_unique<video::OnDemandKeyFrames>(sink, options);
    onDemand->configure(record);
    onDemand->hold(target);
  } else {
    auto transcoder = video::newH264Transcoder();
    if (!transcoder) {
      std::fprintf(stderr, "%s\n", transcoder.error().message().c_str());
      return 1;
    }
    video::ReencoderOptions options;
    options.maxLagNs = kNoLagBound;
    options.maxQueued = 1 << 16;
    options.maxQueuedBytes = std::size_t{1} << 30;
    reencoder = std::make_unique<video::Reencoder>(std::move(*transcoder), sink, video::Reencoder::Dropping{}, options);
    reencoder->configure(record);
    reencoder->setTarget(target);
  }

  AVPacket* packet = av_packet_alloc();
  std::uint64_t in = 0;
  std::int64_t firstNs = -1, lastNs = 0;
  while (av_read_frame(format, packet) >= 0) {
    if (packet->stream_index == stream) {
      video::AccessUnit au;
      au.data = base::SharedBytes(base::Buffer(packet->data, packet->data + packet->size));
      au.dtsNs = av_rescale_q(packet->dts, tb, AVRational{1, 1'000'000'000});
      au.ptsNs = av_rescale_q(packet->pts, tb, AVRational{1, 1'000'000'000});
      au.keyFrame = (packet->flags & AV_PKT_FLAG_KEY) != 0;
      if (firstNs < 0) firstNs = au.dtsNs;
      lastNs = au.dtsNs;
      ++in;
      if (reencoder) {
        reencoder->push(std::move(au));
      } else if (!onDemand->take(au)) {
        // Forwarded as the session does: the record's parameter sets in front of a key frame.
        auto nals = h264::splitAvcc(au.data);
        if (nals) writer.unit(au.keyFrame ? h264::withParameterSets(std::move(*nals), params) : *nals, au.keyFrame);
      }
    }
    av_packet_unref(packet);
  }
  if (reencoder) {
    reencoder->finish();
    if (auto failure = reencoder->failure()) std::fprintf(stderr, "%s\n", failure->message().c_str());
  } else {
    onDemand->finish();
    if (auto failure = onDemand->takeFailure()) std::fprintf(stderr, "%s\n", failure->message().c_str());
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  std::fclose(writer.out);
  // First to last decoding time, and the last unit's own duration.
  const double span = static_cast<double>(lastNs - firstNs) / 1e9;
  const double seconds = in > 1 ? span * static_cast<double>(in) / static_cast<double>(in - 1) : 0;
  std::printf("{\"units_in\": %" PRIu64 ", \"units_out\": %" PRIu64 ", \"key_frames_out\": %" PRIu64
              ", \"bytes_out\": %" PRIu64 ", \"seconds\": %.3f}\n",
              in, writer.units, writer.keyFrames, writer.bytes, seconds);
  return 0;
}
