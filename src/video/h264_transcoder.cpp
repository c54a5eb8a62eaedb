// libavcodec decodes (H.264, HEVC, or AV1 through libdav1d; the codec's
// own part is its SourceFormat), libswscale makes 8-bit 4:2:0 where needed,
// libx264 encodes H.264. Everything of these libraries stays in this file.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <x264.h>

#include "av/av_ptr.h"
#include "h264/avcc.h"
#include "video/bitrate_meter.h"
#include "video/layer_transcoder.h"
#include "video/source_format.h"
#include "video/transcoder.h"

namespace video {

namespace {

constexpr double kDefaultFps = 30;
// Until the source's rate is measured: bits per pixel per frame, about what
// live encoders spend on moderately busy pictures.
constexpr double kGuessBitsPerPixel = 0.08;
constexpr std::int64_t kMinBitrate = 200'000;
constexpr std::int64_t kMaxBitrate = 50'000'000;
// A target may go under kMinBitrate: a narrow path is what it is.
constexpr std::int64_t kMinTargetBitrate = 50'000;
// Sides of a picture made smaller for a target, at least.
constexpr int kMinTargetSide = 16;
// A measured rate this much off the one in use is taken over.
constexpr double kRateChange = 0.1;
// Pictures between decoder input and output: more would mean a decoder that
// lost track, whose stale entries must not pile up.
constexpr std::size_t kMaxPending = 64;
// Decoding times looked at for the frame rate when the SPS has no timing.
constexpr std::size_t kFrameRateSamples = 16;
// Above 1080p30 (1080p60 and the like) the decoder gets frame threads.
constexpr double kFrameThreadPixelRate = 1920.0 * 1080 * 30;

struct X264Deleter {
  void operator()(x264_t* e) const { x264_encoder_close(e); }
};

bool isVcl(std::uint8_t header) {
  const unsigned type = header & 0x1F;
  return type >= 1 && type <= 5;
}

std::int64_t clampBitrate(std::int64_t bps) { return std::clamp(bps, kMinBitrate, kMaxBitrate); }

struct Size {
  int width = 0;
  int height = 0;
  bool operator==(const Size&) const = default;
};

// Inside the target's box (a zero side bounds nothing) with the source's
// aspect, never larger than the source; even, as 4:2:0 needs.
Size targetSize(Size source, const EncodeTarget& target) {
  double scale = 1;
  if (target.width > 0) scale = std::min(scale, static_cast<double>(target.width) / source.width);
  if (target.height > 0) scale = std::min(scale, static_cast<double>(target.height) / source.height);
  if (scale >= 1) return source;
  auto side = [scale](int full) {
    const int scaled = static_cast<int>(std::lround(full * scale)) & ~1;
    return std::min(full, std::max(kMinTargetSide, scaled));
  };
  return {side(source.width), side(source.height)};
}

std::unique_ptr<SourceFormat> newSourceFormat(SourceCodec codec) {
  switch (codec) {
    case SourceCodec::Hevc:
      return newHevcSource();
    case SourceCodec::Av1:
      return newAv1Source();
    case SourceCodec::H264:
      break;
  }
  return newH264Source();
}

// A side of a layer: 1/divisor of the source's, even, at least kMinTargetSide.
int layerSide(int full, int divisor) {
  const int scaled = static_cast<int>(std::lround(static_cast<double>(full) / divisor)) & ~1;
  return std::min(full & ~1, std::max(kMinTargetSide, scaled));
}

// One decoder, and an encoder for each output: the re-encoder's one (the
// source's size, or a target's), or a simulcast layer each.
class X264Transcoder final : public LayerTranscoder {
 public:
  // No layers: one output that follows setTarget.
  X264Transcoder(SourceCodec codec, const TranscoderSettings& settings, const std::vector<LayerShape>& layers)
      : settings_(settings), codecName_(sourceCodecName(codec)), source_(newSourceFormat(codec)),
        meter_(settings.bitrateWindowNs) {
    if (layers.empty()) {
      outputs_.emplace_back();
      return;
    }
    for (const LayerShape& shape : layers) {
      Output o;
      o.shape = shape;
      o.layer = static_cast<int>(outputs_.size());
      outputs_.push_back(std::move(o));
    }
  }

  base::Status open() {
    codec_ = avcodec_find_decoder_by_name(source_->decoderName());
    if (codec_ == nullptr) return base::failf("no %s decoder in libavcodec (%s)", codecName_, source_->decoderName());
    packet_.reset(av_packet_alloc());
    frame_.reset(av_frame_alloc());
    if (!packet_ || !frame_) return base::fail("cannot allocate decoder buffers");
    for (Output& o : outputs_) {
      o.converted.reset(av_frame_alloc());
      if (!o.converted) return base::fail("cannot allocate decoder buffers");
    }
    return base::ok();
  }

  base::Status configure(std::span<const std::uint8_t> decoderConfig) override {
    return source_->configure(decoderConfig);
  }

  base::Status transcode(const AccessUnit& au, bool keyFrameNow, std::vector<EncodedAccessUnit>& out) override {
    noteInput(au);
    if (keyFrameNow)
      for (Output& o : outputs_) o.keyFrameRequested = true;
    if (waitingForKeyFrame_ && !au.keyFrame) return base::ok();  // nothing to decode from yet
    Pending pending;
    pending.sourceKeyFrame = au.keyFrame;
    pending.decodeOnly = au.decodeOnly;
    annexB_.clear();
    if (!source_->decoderInput(au, annexB_, pending.sei)) return base::ok();  // malformed: skipped like any undecodable unit
    waitingForKeyFrame_ = false;
    if (!decoder_) {
      if (auto st = openDecoder(); !st) return st;
    }
    annexB_.resize(annexB_.size() + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    if (pending_.size() >= kMaxPending) pending_.erase(pending_.begin());
    pending_[au.ptsNs] = std::move(pending);

    av_packet_unref(packet_.get());
    packet_->data = annexB_.data();
    packet_->size = static_cast<int>(annexB_.size() - AV_INPUT_BUFFER_PADDING_SIZE);
    packet_->pts = au.ptsNs;
    packet_->dts = au.dtsNs;
    if (au.keyFrame) packet_->flags |= AV_PKT_FLAG_KEY;
    int sent = avcodec_send_packet(decoder_.get(), packet_.get());
    if (sent == AVERROR(EAGAIN)) {
      // A decoder that still holds input (libdav1d) takes more once its pictures are out.
      if (auto st = receivePictures(out); !st) return st;
      sent = avcodec_send_packet(decoder_.get(), packet_.get());
    }
    if (sent < 0) {
      pending_.erase(au.ptsNs);
      return base::ok();  // a unit the decoder rejects is skipped
    }
    return receivePictures(out);
  }

  base::Status flush(std::vector<EncodedAccessUnit>& out) override {
    // x264 tuned for zero latency holds no pictures back; the decoder may.
    if (!decoder_ || avcodec_send_packet(decoder_.get(), nullptr) < 0) return base::ok();
    return receivePictures(out);
  }

  void setTarget(const EncodeTarget& target) override {
    if (layers() > 0) return;  // layers take their rates one by one
    Output& o = outputs_.front();
    if (target.bitrateBps != o.target.bitrateBps) o.rateChanged = true;
    o.target = target;
  }

  std::size_t layers() const override { return outputs_.front().layer < 0 ? 0 : outputs_.size(); }

  void requestKeyFrame(std::size_t layer) override {
    if (layer < layers()) outputs_[layer].keyFrameRequested = true;
  }

  void setLayerRate(std::size_t layer, std::int64_t bitsPerSecond) override {
    if (layer < layers()) setOutputRate(outputs_[layer], bitsPerSecond);
  }

 private:
  // What one encoder makes and from what.
  struct Output {
    LayerShape shape;  // a layer's; unused by the re-encoder's output
    int layer = -1;    // -1: the re-encoder's output
    av::FramePtr converted;
    av::SwsPtr scaler;
    std::unique_ptr<x264_t, X264Deleter> encoder;
    std::int64_t guessedBitrate = kMinBitrate;
    std::int64_t bitrate = 0;
    EncodeTarget target;  // a layer's: only the rate
    bool rateChanged = false;  // target's rate is not yet the encoder's
    bool keyFrameRequested = false;
    int width = 0;
    int height = 0;
    bool fullRange = false;
    std::int64_t nextEncoderPts = 0;
  };

  void setOutputRate(Output& o, std::int64_t bitsPerSecond) {
    const std::int64_t bps = std::max<std::int64_t>(0, bitsPerSecond);
    if (bps != o.target.bitrateBps) o.rateChanged = true;
    o.target.bitrateBps = bps;
  }

  struct Pending {
    bool sourceKeyFrame = false;
    bool decodeOnly = false;
    std::vector<base::SharedBytes> sei;
  };

  base::Status receivePictures(std::vector<EncodedAccessUnit>& out) {
    for (;;) {
      const int r = avcodec_receive_frame(decoder_.get(), frame_.get());
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) break;
      if (r < 0) break;  // a broken picture; the next may decode
      auto st = encodeAll(*frame_, out);
      av_frame_unref(frame_.get());
      if (!st) return st;
    }
    return base::ok();
  }

  // At the first key frame, when the configuration tells how much there is to decode.
  base::Status openDecoder() {
    decoder_.reset(avcodec_alloc_context3(codec_));
    if (!decoder_) return base::failf("cannot allocate the %s decoder", codecName_);
    // Slice threads cost no latency; frame threads hold one picture back but
    // let decoding run beside encoding, which 1080p60 needs to keep real time
    // on a busy machine (1104 of 1800 units with slices, 1796 with two
    // frame threads, in one bench/reencode run).
    const bool fast = sourcePixelRate() > kFrameThreadPixelRate;
    decoder_->thread_type = FF_THREAD_SLICE;
    decoder_->thread_count = 0;
    if (fast) {
      decoder_->thread_type = FF_THREAD_FRAME;
      decoder_->thread_count = 2;
    }
    // libdav1d takes one count for its tile and frame threads and, with 4,
    // decodes frames side by side, holding two pictures back (67 ms at
    // 30 fps); the same policy in its terms: low delay up to 1080p30.
    if (codec_->id == AV_CODEC_ID_AV1) {
      decoder_->thread_count = settings_.threads;
      if (!fast) decoder_->flags |= AV_CODEC_FLAG_LOW_DELAY;
    }
    decoder_->pkt_timebase = AVRational{1, 1'000'000'000};
    decoder_->max_pixels = settings_.maxPixels;
    const int opened = avcodec_open2(decoder_.get(), codec_, nullptr);
    if (opened < 0) return base::failf("cannot open the %s decoder", codecName_);
    return base::ok();
  }

  // Luma samples per second by the configuration (its frame rate, else the
  // first decoding times); 0 when it gives no picture size.
  double sourcePixelRate() const {
    const PictureSize size = source_->pictureSize();
    if (size.width == 0) return 0;
    double fps = kDefaultFps;
    if (auto rate = source_->framesPerSecond()) {
      fps = *rate;
    } else if (recentDts_.size() >= 2 && recentDts_.back() > recentDts_.front()) {
      fps = 1e9 * static_cast<double>(recentDts_.size() - 1) / static_cast<double>(recentDts_.back() - recentDts_.front());
    }
    return static_cast<double>(size.width) * size.height * fps;
  }

  void noteInput(const AccessUnit& au) {
    if (recentDts_.size() < kFrameRateSamples && (recentDts_.empty() || au.dtsNs > recentDts_.back())) {
      recentDts_.push_back(au.dtsNs);
    }
    if (auto measured = meter_.add(au.dtsNs, au.data.size())) {
      measuredBitrate_ = clampBitrate(*measured);
      // A target's rate stands whatever the source does.
      for (Output& o : outputs_) {
        const std::int64_t wanted = wantedBitrate(o);
        const double off = std::abs(static_cast<double>(wanted - o.bitrate));
        if (o.encoder && o.target.bitrateBps == 0 && off > kRateChange * static_cast<double>(o.bitrate)) {
          setBitrate(o, wanted);
        }
      }
    }
  }

  // Frames per second as num/den: the stream's timing if the decoder found it,
  // else the median spacing of the first decoding times, else 30.
  AVRational frameRate() const {
    const AVRational r = decoder_->framerate;
    if (r.num > 0 && r.den > 0 && av_q2d(r) >= 1 && av_q2d(r) <= 240) return r;
    if (recentDts_.size() >= 3) {
      std::vector<std::int64_t> gaps;
      for (std::size_t i = 1; i < recentDts_.size(); ++i) gaps.push_back(recentDts_[i] - recentDts_[i - 1]);
      std::nth_element(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gaps.size() / 2), gaps.end());
      const double fps = 1e9 / static_cast<double>(gaps[gaps.size() / 2]);
      if (fps >= 1 && fps <= 240) return av_d2q(fps, 1001 * 1000);
    }
    return AVRational{static_cast<int>(kDefaultFps), 1};
  }

  // The target's, else the source's as measured (a layer's share of it),
  // else the guess for the output's size.
  std::int64_t wantedBitrate(const Output& o) const {
    if (o.target.bitrateBps > 0) return std::clamp(o.target.bitrateBps, kMinTargetBitrate, kMaxBitrate);
    if (o.layer < 0) return measuredBitrate_.value_or(o.guessedBitrate);
    const auto share = measuredBitrate_ ? static_cast<std::int64_t>(o.shape.rateShare * static_cast<double>(*measuredBitrate_))
                                        : o.guessedBitrate;
    return std::clamp(share, o.shape.minBitrateBps, kMaxBitrate);
  }

  void setBitrate(Output& o, std::int64_t bps) {
    o.bitrate = bps;
    x264_param_t p;
    x264_encoder_parameters(o.encoder.get(), &p);
    applyRate(p, bps);
    x264_encoder_reconfig(o.encoder.get(), &p);
  }

  static void applyRate(x264_param_t& p, std::int64_t bps) {
    // Average bitrate held to a one-second VBV: constant in all but name.
    const int kbps = static_cast<int>(bps / 1000);
    p.rc.i_rc_method = X264_RC_ABR;
    p.rc.i_bitrate = kbps;
    p.rc.i_vbv_max_bitrate = kbps;
    p.rc.i_vbv_buffer_size = kbps;
  }

  base::Status openEncoder(Output& o, int width, int height, bool fullRange) {
    o.encoder.reset();
    x264_param_t p;
    if (x264_param_default_preset(&p, settings_.preset, "zerolatency") < 0) return base::fail("unknown x264 preset");
    p.i_log_level = X264_LOG_NONE;
    p.i_threads = settings_.threads;
    p.b_sliced_threads = 1;
    p.i_bframe = 0;
    p.rc.i_lookahead = 0;
    p.i_sync_lookahead = 0;
    p.i_width = width;
    p.i_height = height;
    p.i_csp = X264_CSP_I420;
    p.i_bitdepth = 8;
    const AVRational fps = frameRate();
    p.i_fps_num = static_cast<std::uint32_t>(fps.num);
    p.i_fps_den = static_cast<std::uint32_t>(fps.den);
    p.i_timebase_num = p.i_fps_den;
    p.i_timebase_den = p.i_fps_num;
    p.b_vfr_input = 0;
    const double framesPerSecond = av_q2d(fps);
    p.i_keyint_max = std::max(1, static_cast<int>(std::lround(framesPerSecond * static_cast<double>(settings_.keyFrameIntervalNs) / 1e9)));
    p.i_keyint_min = 1;
    p.i_scenecut_threshold = 0;  // key frames where the source has them, and every 2 s
    p.b_repeat_headers = 1;      // SPS and PPS in every key frame
    p.b_annexb = 0;              // 4-byte lengths, so the units can be cut out again
    p.b_aud = 0;
    p.vui.b_fullrange = fullRange ? 1 : 0;
    o.guessedBitrate = clampBitrate(static_cast<std::int64_t>(width * height * framesPerSecond * kGuessBitsPerPixel));
    o.bitrate = wantedBitrate(o);
    o.rateChanged = false;
    applyRate(p, o.bitrate);
    if (x264_param_apply_profile(&p, "high") < 0) return base::fail("x264 cannot make High profile");
    o.encoder.reset(x264_encoder_open(&p));
    if (!o.encoder) return base::failf("x264 cannot encode %dx%d", width, height);
    o.width = width;
    o.height = height;
    o.fullRange = fullRange;
    return base::ok();
  }

  // The picture as 8-bit 4:2:0 planes: the decoder's own when it made them
  // so at the size wanted, else a converted (and scaled) copy. `resized`:
  // `size` is not the source's even size.
  base::Result<const AVFrame*> asI420(Output& o, const AVFrame& frame, Size size, bool resized, bool& fullRange) {
    const auto format = static_cast<AVPixelFormat>(frame.format);
    fullRange = format == AV_PIX_FMT_YUVJ420P || frame.color_range == AVCOL_RANGE_JPEG;
    if (!resized && (format == AV_PIX_FMT_YUV420P || format == AV_PIX_FMT_YUVJ420P)) return &frame;
    // The range travels in the stream's flag, so the samples are taken as
    // they are: the J format as the plain one, which libswscale would rescale.
    const AVPixelFormat from = format == AV_PIX_FMT_YUVJ420P ? AV_PIX_FMT_YUV420P : format;
    // Not resized: the whole picture, an odd last column or row left for
    // the encoder to leave out. Made smaller: bicubic, as ffmpeg scales.
    const Size to = resized ? size : Size{frame.width, frame.height};
    o.scaler.reset(sws_getCachedContext(o.scaler.release(), frame.width, frame.height, from, to.width, to.height,
                                       AV_PIX_FMT_YUV420P, resized ? SWS_BICUBIC : SWS_BILINEAR, nullptr, nullptr,
                                       nullptr));
    if (!o.scaler) return base::fail("cannot convert the pictures to 8-bit 4:2:0");
    AVFrame* converted = o.converted.get();
    if (converted->width != to.width || converted->height != to.height) {
      av_frame_unref(converted);
      converted->format = AV_PIX_FMT_YUV420P;
      converted->width = to.width;
      converted->height = to.height;
      if (av_frame_get_buffer(converted, 0) < 0) return base::fail("cannot allocate a picture");
    }
    sws_scale(o.scaler.get(), frame.data, frame.linesize, 0, frame.height, converted->data, converted->linesize);
    return converted;
  }

  base::Status encodeAll(const AVFrame& frame, std::vector<EncodedAccessUnit>& out) {
    // What the source said about this picture, found by its presentation time.
    Pending info;
    if (auto it = pending_.find(frame.pts); it != pending_.end()) {
      info = std::move(it->second);
      pending_.erase(pending_.begin(), std::next(it));
    }
    if (info.decodeOnly) return base::ok();  // forwarded as it came
    for (Output& o : outputs_) {
      if (auto st = encode(o, frame, info, out); !st) return st;
    }
    return base::ok();
  }

  base::Status encode(Output& o, const AVFrame& frame, const Pending& info, std::vector<EncodedAccessUnit>& out) {
    const std::int64_t ptsNs = frame.pts;

    // 4:2:0 has an even width and height; a 4:2:2, 4:4:4 or monochrome
    // source may be cropped to an odd one, and HEVC and AV1 pictures may
    // have one: such a picture loses its last column or row.
    // Nothing odd or empty is offered to x264: it leaks what it had set up
    // when it refuses a size.
    const Size source{frame.width & ~1, frame.height & ~1};
    if (source.width == 0 || source.height == 0) {
      return base::failf("x264 cannot encode %dx%d", frame.width, frame.height);
    }
    // A layer's size follows the source's (a new one comes at a key frame).
    const Size wanted = o.layer < 0 ? targetSize(source, o.target)
                                    : Size{layerSide(frame.width, o.shape.divisor), layerSide(frame.height, o.shape.divisor)};
    bool fullRange = false;
    auto picture = asI420(o, frame, wanted, wanted != source, fullRange);
    if (!picture) return tl::unexpected(picture.error());
    // A new size is a new stream: x264 starts it with a key frame carrying
    // the new SPS and PPS (b_repeat_headers). A new rate is not.
    if (!o.encoder || wanted.width != o.width || wanted.height != o.height || fullRange != o.fullRange) {
      if (auto st = openEncoder(o, wanted.width, wanted.height, fullRange); !st) return st;
    } else if (o.rateChanged) {
      o.rateChanged = false;
      setBitrate(o, wantedBitrate(o));
    }

    x264_picture_t in;
    x264_picture_init(&in);
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    for (int i = 0; i < 3; ++i) {
      in.img.plane[i] = (*picture)->data[i];
      in.img.i_stride[i] = (*picture)->linesize[i];
    }
    in.i_pts = o.nextEncoderPts++;
    if (info.sourceKeyFrame || o.keyFrameRequested) {
      in.i_type = X264_TYPE_IDR;
      o.keyFrameRequested = false;
    }
    x264_nal_t* nals = nullptr;
    int nalCount = 0;
    x264_picture_t encoded;
    const int size = x264_encoder_encode(o.encoder.get(), &nals, &nalCount, &in, &encoded);
    if (size < 0) return base::fail("x264 failed to encode a picture");
    if (size == 0) return base::ok();

    // x264 reuses its buffers: one copy of the whole access unit, cut into views.
    auto bytes = std::make_shared<base::Buffer>();
    bytes->reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < nalCount; ++i) bytes->insert(bytes->end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    auto units = h264::splitAvcc(base::SharedBytes(std::shared_ptr<const base::Buffer>(bytes), 0, bytes->size()));
    if (!units) return base::fail("x264 made an unreadable access unit");

    EncodedAccessUnit au;
    au.ptsNs = ptsNs;
    au.keyFrame = encoded.b_keyframe != 0;
    au.layer = std::max(0, o.layer);
    au.units.reserve(units->size() + info.sei.size());
    bool seiPlaced = info.sei.empty();
    for (auto& unit : *units) {
      if (!seiPlaced && !unit.empty() && isVcl(unit[0])) {
        au.units.insert(au.units.end(), info.sei.begin(), info.sei.end());
        seiPlaced = true;
      }
      au.units.push_back(std::move(unit));
    }
    out.push_back(std::move(au));
    return base::ok();
  }

  const TranscoderSettings settings_;
  const char* const codecName_;
  const std::unique_ptr<SourceFormat> source_;
  const AVCodec* codec_ = nullptr;
  av::CodecContextPtr decoder_;
  av::PacketPtr packet_;
  av::FramePtr frame_;
  std::vector<Output> outputs_;
  std::vector<std::uint8_t> annexB_;  // reused from one access unit to the next
  std::map<std::int64_t, Pending> pending_;  // by presentation time
  std::vector<std::int64_t> recentDts_;
  BitrateMeter meter_;
  std::optional<std::int64_t> measuredBitrate_;
  bool waitingForKeyFrame_ = true;
};

// libavcodec reports broken input on stderr; the re-encoder's owner decides
// what to say, and a broken feed must not flood the log.
void quietLibav() {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
}

}  // namespace

const char* sourceCodecName(SourceCodec codec) {
  switch (codec) {
    case SourceCodec::Hevc:
      return "HEVC";
    case SourceCodec::Av1:
      return "AV1";
    case SourceCodec::H264:
      break;
  }
  return "H.264";
}

base::Result<std::unique_ptr<Transcoder>> newTranscoder(SourceCodec codec, const TranscoderSettings& settings) {
  quietLibav();
  auto transcoder = std::make_unique<X264Transcoder>(codec, settings, std::vector<LayerShape>{});
  if (auto st = transcoder->open(); !st) return tl::unexpected(st.error());
  return std::unique_ptr<Transcoder>(std::move(transcoder));
}

base::Result<std::unique_ptr<LayerTranscoder>> newLayerTranscoder(SourceCodec codec, const TranscoderSettings& settings,
                                                                  const std::vector<LayerShape>& layers) {
  if (layers.empty()) return base::fail("no layers to encode");
  for (const LayerShape& shape : layers)
    if (shape.divisor < 1) return base::fail("a layer must be the source's size or smaller");
  quietLibav();
  auto transcoder = std::make_unique<X264Transcoder>(codec, settings, layers);
  if (auto st = transcoder->open(); !st) return tl::unexpected(st.error());
  return std::unique_ptr<LayerTranscoder>(std::move(transcoder));
}

}  // namespace video
