#include "audio/aac_to_opus.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libswresample/swresample.h>
}
#include <opus/opus.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>

#include "audio/opus_rtp.h"
#include "av/av_ptr.h"

namespace audio {

namespace {

constexpr std::int64_t kNsPerSecond = 1'000'000'000;
// The encoder lowers its rate before it makes a packet RTP cannot carry.
constexpr opus_int32 kMaxOpusPacket = static_cast<opus_int32>(kMaxOpusRtpPayload);
// How far a frame may start from where the timeline expects it before the
// gap is filled or the overlap cut: the RTMP clock counts whole milliseconds
// and live encoders stamp their frames with a few milliseconds of jitter.
constexpr std::int64_t kSlackSamples = kOpusFrameSamples;  // 20 ms
// A step back this large is a new stream time (a restarted encoder).
constexpr std::int64_t kJumpSamples = kOpusSampleRate;  // 1 s
// The most silence put in front of one frame: a few lost or skipped frames
// (an AAC frame is 21 ms at 48 kHz, 139 ms at 7350 Hz). A longer gap starts
// a new timeline instead, so frames stamped far apart cannot make every
// frame cost up to a second of encoded silence.
constexpr std::int64_t kMaxFillSamples = kOpusSampleRate / 5;  // 200 ms

// The bit rates ffmpeg's libopus wrapper picks by default: transparent for
// speech and fair for music, and what the benchmark compares against.
constexpr opus_int32 kMonoBitrate = 64000;
constexpr opus_int32 kStereoBitrate = 96000;

struct OpusEncoderDeleter {
  void operator()(OpusEncoder* e) const { opus_encoder_destroy(e); }
};

std::string avError(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

void quietLibav() {
  // The AAC decoder reports each bad frame on stderr by itself; the session
  // summarises them instead, so a broken publisher cannot flood the log.
  static std::once_flag once;
  std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

// `samples` at 48 kHz as nanoseconds, without overflowing on long streams.
std::int64_t samplesToNs(std::int64_t samples) {
  return samples / kOpusSampleRate * kNsPerSecond + samples % kOpusSampleRate * kNsPerSecond / kOpusSampleRate;
}

// `ns` as 48 kHz samples, rounded to the nearest.
std::int64_t nsToSamples(std::int64_t ns) {
  const std::int64_t whole = ns / kNsPerSecond, rest = ns % kNsPerSecond;
  const std::int64_t half = rest >= 0 ? kNsPerSecond / 2 : -kNsPerSecond / 2;
  return whole * kOpusSampleRate + (rest * kOpusSampleRate + half) / kNsPerSecond;
}

}  // namespace

struct AacToOpus::Impl {
  av::CodecContextPtr decoder;
  av::PacketPtr packet{av_packet_alloc()};
  av::FramePtr frame{av_frame_alloc()};

  // Made for the first decoded frame's format and made again when it changes
  // (HE-AAC doubles its rate once the first frame shows SBR).
  av::SwrPtr resampler;
  int inRate = 0;
  int inFormat = -1;
  AVChannelLayout inLayout{};

  AacToOpusOptions options;
  const ExpectedLoss* expectedLoss = nullptr;

  std::unique_ptr<OpusEncoder, OpusEncoderDeleter> encoder;
  int channels = 0;
  int lookahead = 0;

  std::vector<float> converted;  // one frame's 48 kHz samples, interleaved
  std::vector<float> pending;    // 48 kHz samples not yet encoded, interleaved
  std::vector<unsigned char> encoded;

  bool anchored = false;
  std::int64_t anchorNs = 0;          // time of the timeline's first sample
  std::int64_t timelineSamples = 0;   // 48 kHz samples placed since the anchor
  std::int64_t encodedSamples = 0;    // of those, the ones already in packets
  std::int64_t samplesToDrop = 0;     // overlap still to cut from the coming output
  AacToOpusStats stats;

  ~Impl() { av_channel_layout_uninit(&inLayout); }

  base::Status push(std::span<const std::uint8_t> data, std::int64_t timeNs, std::vector<OpusFrame>& out);
  base::Status prepareFor(const AVFrame& f);
  base::Status place(std::int64_t timeNs, std::vector<OpusFrame>& out);
  base::Status append(const AVFrame& f);
  base::Status encodeFull(std::vector<OpusFrame>& out);
  base::Status flushPadded(std::vector<OpusFrame>& out);
  void expectLoss();
};

base::Status AacToOpus::Impl::push(std::span<const std::uint8_t> data, std::int64_t timeNs,
                                   std::vector<OpusFrame>& out) {
  if (data.empty()) {
    ++stats.framesSkipped;
    return base::fail("corrupt AAC frame: empty");
  }
  av_packet_unref(packet.get());
  if (av_new_packet(packet.get(), static_cast<int>(data.size())) < 0) return base::fail("out of memory");
  std::memcpy(packet->data, data.data(), data.size());
  if (int rc = avcodec_send_packet(decoder.get(), packet.get()); rc < 0) {
    ++stats.framesSkipped;
    return base::fail("corrupt AAC frame: " + avError(rc));
  }
  bool placed = false;
  for (;;) {
    int rc = avcodec_receive_frame(decoder.get(), frame.get());
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) {
      ++stats.framesSkipped;
      return base::fail("corrupt AAC frame: " + avError(rc));
    }
    if (auto st = prepareFor(*frame); !st) {
      av_frame_unref(frame.get());
      return st;
    }
    if (!placed) {
      placed = true;
      if (auto st = place(timeNs, out); !st) {
        av_frame_unref(frame.get());
        return st;
      }
    }
    auto st = append(*frame);
    av_frame_unref(frame.get());
    if (!st) return st;
  }
  return encodeFull(out);
}

base::Status AacToOpus::Impl::prepareFor(const AVFrame& f) {
  if (f.ch_layout.nb_channels <= 0 || f.sample_rate <= 0) {
    ++stats.framesSkipped;
    return base::fail("corrupt AAC frame: no channels");
  }
  if (!encoder) {
    channels = std::min(f.ch_layout.nb_channels, 2);
    int err = OPUS_OK;
    encoder.reset(opus_encoder_create(kOpusSampleRate, channels, OPUS_APPLICATION_AUDIO, &err));
    if (!encoder || err != OPUS_OK) return base::fail(std::string("Opus encoder: ") + opus_strerror(err));
    opus_encoder_ctl(encoder.get(), OPUS_SET_BITRATE(channels == 1 ? kMonoBitrate : kStereoBitrate));
    if (options.inbandFec) opus_encoder_ctl(encoder.get(), OPUS_SET_INBAND_FEC(1));
    opus_int32 fec = 0;
    opus_encoder_ctl(encoder.get(), OPUS_GET_INBAND_FEC(&fec));
    stats.inbandFec = fec;
    opus_int32 la = 0;
    opus_encoder_ctl(encoder.get(), OPUS_GET_LOOKAHEAD(&la));
    lookahead = la;
    stats.channels = channels;
  }
  if (resampler && f.sample_rate == inRate && f.format == inFormat &&
      av_channel_layout_compare(&f.ch_layout, &inLayout) == 0)
    return {};

  AVChannelLayout outLayout, frameLayout;
  av_channel_layout_default(&outLayout, channels);
  av_channel_layout_copy(&frameLayout, &f.ch_layout);
  SwrContext* s = nullptr;
  int rc = swr_alloc_set_opts2(&s, &outLayout, AV_SAMPLE_FMT_FLT, kOpusSampleRate, &frameLayout,
                               static_cast<AVSampleFormat>(f.format), f.sample_rate, 0, nullptr);
  av_channel_layout_uninit(&outLayout);
  av_channel_layout_uninit(&frameLayout);
  av::SwrPtr made(s);
  if (rc < 0 || (rc = swr_init(made.get())) < 0) return base::fail("resampler: " + avError(rc));
  resampler = std::move(made);
  inRate = f.sample_rate;
  inFormat = f.format;
  av_channel_layout_uninit(&inLayout);
  av_channel_layout_copy(&inLayout, &f.ch_layout);
  stats.sampleRate = f.sample_rate;
  return {};
}

base::Status AacToOpus::Impl::place(std::int64_t timeNs, std::vector<OpusFrame>& out) {
  if (!anchored) {
    anchored = true;
    anchorNs = timeNs;
    return {};
  }
  // Where this frame's first sample lands once the samples still inside the
  // resampler have come out.
  const std::int64_t expected = timelineSamples + swr_get_delay(resampler.get(), kOpusSampleRate);
  const std::int64_t diff = nsToSamples(timeNs - anchorNs) - expected;
  if (diff > kMaxFillSamples || diff <= -kJumpSamples) {
    // A new stream time, or a gap too long to fill: the packets so far end
    // here and a new timeline starts at this frame. What is pending goes out
    // padded with silence.
    auto st = flushPadded(out);
    samplesToDrop = 0;
    anchorNs = timeNs;
    timelineSamples = encodedSamples = 0;
    swr_init(resampler.get());  // drops what it holds of the old timeline
    return st;
  }
  if (diff > kSlackSamples) {
    pending.insert(pending.end(), static_cast<std::size_t>(diff * channels), 0.0f);
    timelineSamples += diff;
    stats.silenceSamples += diff;
  } else if (diff < -kSlackSamples) {
    samplesToDrop = -diff;
  }
  return {};
}

base::Status AacToOpus::Impl::append(const AVFrame& f) {
  const int room = swr_get_out_samples(resampler.get(), f.nb_samples);
  if (room < 0) return base::fail("resampler: " + avError(room));
  converted.resize(static_cast<std::size_t>(room) * channels);
  auto* outPtr = reinterpret_cast<std::uint8_t*>(converted.data());
  const int n = swr_convert(resampler.get(), &outPtr, room, const_cast<const std::uint8_t**>(f.extended_data),
                            f.nb_samples);
  if (n < 0) return base::fail("resampler: " + avError(n));
  const std::int64_t cut = std::min<std::int64_t>(samplesToDrop, n);
  samplesToDrop -= cut;
  stats.droppedSamples += cut;
  pending.insert(pending.end(), converted.begin() + cut * channels, converted.begin() + std::int64_t{n} * channels);
  timelineSamples += n - cut;
  return {};
}

base::Status AacToOpus::Impl::encodeFull(std::vector<OpusFrame>& out) {
  // A frame without sound (only fill or the closing element) decodes to no
  // samples; until one with sound has made the encoder, nothing is pending
  // and the channel count is not known.
  if (!encoder) return {};
  const std::size_t frameValues = static_cast<std::size_t>(kOpusFrameSamples) * channels;
  std::size_t offset = 0;
  encoded.resize(kMaxOpusPacket);
  base::Status result;
  while (pending.size() - offset >= frameValues) {
    expectLoss();
    const opus_int32 len =
        opus_encode_float(encoder.get(), pending.data() + offset, kOpusFrameSamples, encoded.data(), kMaxOpusPacket);
    if (len < 0) {
      result = base::fail(std::string("Opus encoder: ") + opus_strerror(len));
      break;
    }
    OpusFrame f;
    f.packet = base::SharedBytes(base::Buffer(encoded.begin(), encoded.begin() + len));
    // The decoder's output trails its input by the look-ahead.
    f.timeNs = anchorNs + samplesToNs(encodedSamples - lookahead);
    out.push_back(std::move(f));
    encodedSamples += kOpusFrameSamples;
    offset += frameValues;
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(offset));
  return result;
}

// The latest reports' loss, read before each packet: they come in on
// another thread.
void AacToOpus::Impl::expectLoss() {
  if (!options.inbandFec || expectedLoss == nullptr) return;
  const int percent = expectedLoss->percent();
  if (percent == stats.expectedLossPercent) return;
  opus_encoder_ctl(encoder.get(), OPUS_SET_PACKET_LOSS_PERC(percent));
  opus_int32 taken = 0;
  opus_encoder_ctl(encoder.get(), OPUS_GET_PACKET_LOSS_PERC(&taken));
  stats.expectedLossPercent = taken;
}

base::Status AacToOpus::Impl::flushPadded(std::vector<OpusFrame>& out) {
  if (pending.empty()) return {};
  const std::size_t frameValues = static_cast<std::size_t>(kOpusFrameSamples) * channels;
  pending.resize(frameValues, 0.0f);
  return encodeFull(out);
}

base::Result<std::unique_ptr<AacToOpus>> AacToOpus::create(std::span<const std::uint8_t> audioSpecificConfig,
                                                           const AacToOpusOptions& options,
                                                           const ExpectedLoss* expectedLoss) {
  quietLibav();
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
  if (!codec) return base::fail("no AAC decoder");
  auto impl = std::make_unique<Impl>();
  impl->options = options;
  impl->expectedLoss = expectedLoss;
  if (!impl->packet || !impl->frame) return base::fail("out of memory");
  impl->decoder.reset(avcodec_alloc_context3(codec));
  if (!impl->decoder) return base::fail("out of memory");
  if (audioSpecificConfig.size() < 2) return base::fail("invalid AudioSpecificConfig");
  auto* extradata = static_cast<std::uint8_t*>(av_mallocz(audioSpecificConfig.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (!extradata) return base::fail("out of memory");
  std::memcpy(extradata, audioSpecificConfig.data(), audioSpecificConfig.size());
  impl->decoder->extradata = extradata;  // freed with the context
  impl->decoder->extradata_size = static_cast<int>(audioSpecificConfig.size());
  if (avcodec_open2(impl->decoder.get(), codec, nullptr) < 0) return base::fail("invalid AudioSpecificConfig");
  return std::unique_ptr<AacToOpus>(new AacToOpus(std::move(impl)));
}

AacToOpus::AacToOpus(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
AacToOpus::~AacToOpus() = default;

base::Status AacToOpus::push(std::span<const std::uint8_t> frame, std::int64_t timeNs, std::vector<OpusFrame>& out) {
  return impl_->push(frame, timeNs, out);
}

const AacToOpusStats& AacToOpus::stats() const { return impl_->stats; }
int AacToOpus::lookahead() const { return impl_->lookahead; }

}  // namespace audio
