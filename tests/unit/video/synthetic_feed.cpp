/*
 * Encodes a moving diagonal gradient with libx264 into length-prefixed access units and a decoder
 * configuration record, and decodes H.264 access units back into counts, sizes and a luma error.
 * Both directions rest on one pattern: the encoder draws it, and the decoder works out the frame
 * number from a picture's time and computes it again. Times are part of that contract: frame t is
 * stamped t + 3 frame durations, and the decoder takes the 3 off.
 */
#include "synthetic_feed.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <x264.h>

#include "av/av_ptr.h"

namespace video::synthetic {

namespace {

// -32..31, different in every sample of every frame.
int grain(int x, int y, int t) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u ^
                    static_cast<std::uint32_t>(t) * 83492791u;
  h ^= h >> 13;
  h *= 0x5bd1e995u;
  h ^= h >> 15;
  return static_cast<int>(h % 64) - 32;
}

// The source's sample nearest the centre of a scaled picture's sample.
int sourceSample(int i, double scale) { return static_cast<int>(std::lround((i + 0.5) * scale - 0.5)); }

}  // namespace

// Stays within 16..235 for arguments that are not negative. At x = 100, y = 100, t = 10 the sum is
// 240, which wraps to 20 and gives 36.
int patternLuma(int x, int y, int t) { return (x + y + 4 * t) % 220 + 16; }

Feed synthesize(const SourceFormat& format, int width, int height, int frames, bool noisy) {
  x264_param_t p;
  x264_param_default_preset(&p, "veryfast", nullptr);
  p.i_log_level = X264_LOG_NONE;
  p.i_width = width;
  p.i_height = height;
  p.i_csp = format.csp | (format.bitDepth > 8 ? X264_CSP_HIGH_DEPTH : 0);
  p.i_bitdepth = format.bitDepth;
  p.i_fps_num = 30;
  p.i_fps_den = 1;
  p.i_timebase_num = 1;
  p.i_timebase_den = 30;
  p.i_bframe = 3;
  p.i_keyint_max = 30;
  // NAL units come with a four-byte length instead of a start code: the header loop below cuts it
  // off, collect keeps it.
  p.b_annexb = 0;
  p.b_repeat_headers = 0;
  p.i_threads = 1;
  x264_param_apply_profile(&p, format.profile);
  x264_t* enc = x264_encoder_open(&p);
  Feed feed;
  // An encoder that does not open yields a feed with no units and an empty record.
  if (enc == nullptr) return feed;

  x264_nal_t* nals;
  int count;
  x264_encoder_headers(enc, &nals, &count);
  Bytes sps, pps;
  for (int i = 0; i < count; ++i) {
    Bytes nal(nals[i].p_payload + 4, nals[i].p_payload + nals[i].i_payload);
    if (nals[i].i_type == NAL_SPS) sps = nal;
    if (nals[i].i_type == NAL_PPS) pps = nal;
  }
  // Bytes 1 to 3 of the SPS, after its NAL header, are profile, constraints and level. 0xFF says
  // that lengths take four bytes, 0xE1 that one SPS follows; sizes are 16-bit big-endian.
  feed.decoderConfig = {1, sps[1], sps[2], sps[3], 0xFF, 0xE1, std::uint8_t(sps.size() >> 8), std::uint8_t(sps.size())};
  feed.decoderConfig.insert(feed.decoderConfig.end(), sps.begin(), sps.end());
  feed.decoderConfig.insert(feed.decoderConfig.end(), {1, std::uint8_t(pps.size() >> 8), std::uint8_t(pps.size())});
  feed.decoderConfig.insert(feed.decoderConfig.end(), pps.begin(), pps.end());

  x264_picture_t pic, out;
  x264_picture_alloc(&pic, p.i_csp, width, height);
  const int chromaW = format.csp == X264_CSP_I444 ? width : width / 2;
  const int chromaH = format.csp == X264_CSP_I420 ? height / 2 : height;
  const int shift = format.bitDepth - 8;
  // Strides are in bytes, so the row offset is added before the cast to 16-bit samples. At 10
  // bits, level 100 is stored as 400.
  auto put = [&](int plane, int x, int y, int v) {
    if (format.bitDepth > 8)
      reinterpret_cast<std::uint16_t*>(pic.img.plane[plane] + y * pic.img.i_stride[plane])[x] = std::uint16_t(v << shift);
    else
      pic.img.plane[plane][y * pic.img.i_stride[plane] + x] = std::uint8_t(v);
  };
  // The encode call in the argument runs first, so nals, count and out already describe this unit.
  // Size 0 means the encoder is still holding frames back.
  auto collect = [&](int size) {
    if (size <= 0) return;
    Bytes au;
    for (int i = 0; i < count; ++i) au.insert(au.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    const std::int64_t ns = 1'000'000'000 / 30;
    feed.units.push_back({base::SharedBytes(std::move(au)), (out.i_dts + 3) * ns, (out.i_pts + 3) * ns, out.b_keyframe != 0});
  };
  for (int t = 0; t < frames; ++t) {
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) put(0, x, y, std::clamp(patternLuma(x, y, t) + (noisy ? grain(x, y, t) : 0), 0, 255));
    for (int plane = 1; plane < 3; ++plane)
      for (int y = 0; y < chromaH; ++y)
        for (int x = 0; x < chromaW; ++x) put(plane, x, y, plane == 1 ? 100 : 160);
    pic.i_pts = t;
    collect(x264_encoder_encode(enc, &nals, &count, &pic, &out));
  }
  while (x264_encoder_delayed_frames(enc) > 0) collect(x264_encoder_encode(enc, &nals, &count, nullptr, &out));
  x264_picture_clean(&pic);
  x264_encoder_close(enc);
  return feed;
}


// Decodes the re-encoder's output as a viewer's decoder would.
Decoded decodeOutput(const std::vector<EncodedAccessUnit>& units, bool checkPattern, double scaleX, double scaleY) {
  Decoded d;
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  av::CodecContextPtr ctxOwner(avcodec_alloc_context3(codec));
  AVCodecContext* ctx = ctxOwner.get();
  ctx->thread_count = 1;
  // No extradata is set, so the SPS and PPS have to come within the units.
  avcodec_open2(ctx, codec, nullptr);
  av::PacketPtr pktOwner(av_packet_alloc());
  av::FramePtr frameOwner(av_frame_alloc());
  AVPacket* pkt = pktOwner.get();
  AVFrame* frame = frameOwner.get();
  double errorSum = 0;
  int checked = 0;
  auto drain = [&] {
    while (avcodec_receive_frame(ctx, frame) == 0) {
      ++d.frames;
      d.bFrames += frame->pict_type == AV_PICTURE_TYPE_B;
      d.formats.insert(frame->format);
      d.width = frame->width;
      d.height = frame->height;
      d.sizes.emplace_back(frame->width, frame->height);
      if (checkPattern) {
        // Rounding makes up for the truncated frame duration: 99,999,999 ns gives 2.99999997, thus
        // 3, thus frame 0.
        const int t = static_cast<int>(std::llround(static_cast<double>(frame->pts) * 30 / 1e9)) - 3;
        double sum = 0;
        for (int y = 0; y < frame->height; y += 4)
          for (int x = 0; x < frame->width; x += 4)
            sum += std::abs(frame->data[0][y * frame->linesize[0] + x] -
                            patternLuma(sourceSample(x, scaleX), sourceSample(y, scaleY), t));
        errorSum += sum / ((frame->height / 4) * (frame->width / 4));
        ++checked;
      }
      av_frame_unref(frame);
    }
  };
  for (const auto& au : units) {
    Bytes annexB;
    for (const auto& u : au.units) {
      annexB.insert(annexB.end(), {0, 0, 0, 1});
      annexB.insert(annexB.end(), u.data(), u.data() + u.size());
    }
    d.keyFrames += au.keyFrame;
    av_new_packet(pkt, static_cast<int>(annexB.size()));
    std::copy(annexB.begin(), annexB.end(), pkt->data);
    pkt->pts = au.ptsNs;
    avcodec_send_packet(ctx, pkt);
    av_packet_unref(pkt);
    d.profiles.insert(ctx->profile);
    drain();
  }
  // The null packet flushes pictures still held for reordering.
  avcodec_send_packet(ctx, nullptr);
  drain();
  d.hasBFrames = ctx->has_b_frames;
  // With nothing compared the error is huge, so a check for a small one cannot pass by accident.
  d.meanLumaError = checked ? errorSum / checked : 1e9;
  return d;
}

}  // namespace video::synthetic
