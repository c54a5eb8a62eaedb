#include "srt/ts_reader.h"

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/log.h>
}

#include <algorithm>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <vector>

#include "av1/codec_config.h"
#include "av1/obu.h"
#include "av1/sequence_header.h"
#include "h264/annex_b.h"
#include "h264/decoder_config.h"
#include "h264/nal_unit.h"
#include "hevc/decoder_config.h"
#include "srt/adts.h"

namespace srtserver {

namespace {

constexpr std::uint8_t kNalAccessUnitDelimiter = 9;
constexpr std::uint8_t kNalFillerData = 12;
// HEVC's random access points (BLA, IDR, CRA and their reserved kin), and
// the units from the access unit delimiter to filler data.
constexpr std::uint8_t kHevcNalFirstIrap = 16, kHevcNalLastIrap = 23;
constexpr std::uint8_t kHevcNalDelimiter = 35, kHevcNalFillerData = 38;
constexpr AVRational kNanoseconds{1, 1'000'000'000};

std::string avError(int rc) {
  char text[AV_ERROR_MAX_STRING_SIZE] = "";
  av_strerror(rc, text, sizeof text);
  return text;
}

// What the session is told of a codec it does not forward: an FLV tag body
// as an encoder would send it (an enhanced tag's FourCC where FLV has no
// codec id), so the session names it with the RTMP side's words.
base::Buffer otherCodecBody(AVCodecID codec) {
  if (codec == AV_CODEC_ID_MP3) return {0x2F};  // FLV sound format 2
  const char* fourCc = "????";
  switch (codec) {
    case AV_CODEC_ID_HEVC: fourCc = "hvc1"; break;
    case AV_CODEC_ID_AV1: fourCc = "av01"; break;
    case AV_CODEC_ID_VP9: fourCc = "vp09"; break;
    case AV_CODEC_ID_MPEG2VIDEO: fourCc = "mp2v"; break;
    case AV_CODEC_ID_MPEG4: fourCc = "mp4v"; break;
    case AV_CODEC_ID_AC3: fourCc = "ac-3"; break;
    case AV_CODEC_ID_EAC3: fourCc = "ec-3"; break;
    case AV_CODEC_ID_OPUS: fourCc = "Opus"; break;
    case AV_CODEC_ID_AAC_LATM: fourCc = "LATM"; break;
    case AV_CODEC_ID_MP2: fourCc = "mp2a"; break;
    default: break;
  }
  // The enhanced header's first byte, coded frames: for audio sound format
  // 9 and packet type 1; for video the header bit, frame type 1, packet type 1.
  base::Buffer body = {0x91};
  body.insert(body.end(), fourCc, fourCc + 4);
  return body;
}

enum class VideoCodec { H264, Hevc, Av1 };

std::optional<VideoCodec> forwardedVideo(AVCodecID codec) {
  switch (codec) {
    case AV_CODEC_ID_H264: return VideoCodec::H264;
    case AV_CODEC_ID_HEVC: return VideoCodec::Hevc;
    case AV_CODEC_ID_AV1: return VideoCodec::Av1;
    default: return std::nullopt;
  }
}

// Debian's ffmpeg 5.1 muxes AV1 as a private data stream (stream type 6
// without a registration descriptor), which its demuxer names bin_data.
// Such a stream is taken as AV1 when its first packet is a temporal unit in
// the low-overhead format: OBUs that split, the first a temporal delimiter
// (as an encoder puts out), a sequence header (as ffmpeg copies AV1 from an
// MP4 file) or a frame, with its size field and reserved bit clear.
bool looksLikeAv1(std::span<const std::uint8_t> packet) {
  constexpr std::uint8_t kForbiddenAndReserved = 0x81, kHasSize = 0x02;
  if (packet.empty() || (packet[0] & kForbiddenAndReserved) != 0 || !(packet[0] & kHasSize)) return false;
  const std::uint8_t type = (packet[0] >> 3) & 0x0F;
  if (type != av1::kObuTemporalDelimiter && type != av1::kObuSequenceHeader && type != av1::kObuFrameHeader &&
      type != av1::kObuFrame)
    return false;
  return av1::splitObus(base::SharedBytes(base::Buffer(packet.begin(), packet.end()))).has_value();
}

// One access unit as the session takes it: length-prefixed NAL units (AV1: the OBUs).
struct Picture {
  base::SharedBytes frame;
  bool key = false;
};

}  // namespace

struct TsReader::State {
  ByteSource source;
  TsLimits limits;
  AVFormatContext* format = nullptr;
  AVIOContext* io = nullptr;
  AVPacket* packet = nullptr;
  std::optional<base::Error> sourceError;
  std::size_t bytesWithoutPacket = 0;
  bool overBudget = false;
  std::optional<base::Error> ended;  // once set, every later next() fails with it
  std::deque<rtmp::MediaPacket> ready;
  std::optional<std::int64_t> originNs;
  int videoStream = -1, audioStream = -1;  // the first of each kind that is forwarded
  VideoCodec videoCodec = VideoCodec::H264;  // the forwarded video stream's
  std::set<int> namedStreams;
  std::map<int, bool> dataStreams;  // whether each private data stream is AV1, by its first packet
  // The latest in the stream (HEVC: VPS too; AV1: the sequence header OBU),
  // and those of the access unit being read.
  std::vector<base::Buffer> vps, sps, pps;
  std::vector<base::Buffer> vpsHere, spsHere, ppsHere;
  base::Buffer av1Header;
  bool av1ReducedStill = false;
  bool setsChanged = false;  // since the record was last built
  base::Buffer videoConfig;  // the latest record sent
  std::array<std::uint8_t, 2> audioConfig{};
  bool audioConfigSent = false;
  std::optional<std::int64_t> audioNextNs;  // where the next ADTS frame begins

  ~State() {
    av_packet_free(&packet);
    avformat_close_input(&format);  // a custom AVIO context is left to its owner
    if (io) av_freep(&io->buffer);
    avio_context_free(&io);
  }

  static int read(void* opaque, std::uint8_t* buf, int size) {
    auto& s = *static_cast<State*>(opaque);
    if (s.bytesWithoutPacket >= s.limits.maxBytesWithoutPacket) {
      s.overBudget = true;
      return AVERROR(ENOBUFS);
    }
    const std::size_t room = std::min(static_cast<std::size_t>(size),
                                      s.limits.maxBytesWithoutPacket - s.bytesWithoutPacket);
    auto n = s.source(std::span(buf, room));
    if (!n) {
      s.sourceError = n.error();
      return AVERROR(EIO);
    }
    if (*n == 0) return AVERROR_EOF;
    s.bytesWithoutPacket += *n;
    return static_cast<int>(*n);
  }

  base::Error failure(int rc) const {
    if (sourceError) return *sourceError;
    if (overBudget) return base::Error(fmt::format("no media packet in {} bytes", limits.maxBytesWithoutPacket));
    if (rc == AVERROR_EOF) return base::Error("end of stream");
    return base::Error(avError(rc));
  }

  // Nanoseconds from the stream's first timestamp; none without one.
  std::optional<std::int64_t> timeOf(std::int64_t ts, const AVStream& st) {
    if (ts == AV_NOPTS_VALUE) return std::nullopt;
    const std::int64_t ns = av_rescale_q(ts, st.time_base, kNanoseconds);
    if (!originNs) originNs = ns;
    return ns - *originNs;
  }

  base::Status handle(const AVPacket& p) {
    const AVStream& st = *format->streams[p.stream_index];
    const AVCodecParameters& par = *st.codecpar;
    if (par.codec_type == AVMEDIA_TYPE_DATA) return dataPacket(p, st);
    if (par.codec_type != AVMEDIA_TYPE_VIDEO && par.codec_type != AVMEDIA_TYPE_AUDIO) return {};
    const bool video = par.codec_type == AVMEDIA_TYPE_VIDEO;
    const auto codec = video ? forwardedVideo(par.codec_id) : std::nullopt;
    if (video && codec) {
      if (videoStream < 0) startVideo(p.stream_index, *codec, par);
      return videoStream == p.stream_index ? accessUnit(p, st) : base::ok();
    }
    if (!video && par.codec_id == AV_CODEC_ID_AAC && (audioStream < 0 || audioStream == p.stream_index)) {
      audioStream = p.stream_index;
      return aacFrames(p, st);
    }
    if (!codec && par.codec_id != AV_CODEC_ID_AAC && namedStreams.insert(p.stream_index).second) {
      rtmp::MediaPacket named;
      named.kind = video ? rtmp::kOtherVideo : rtmp::kOtherAudio;
      named.data = base::SharedBytes(otherCodecBody(par.codec_id));
      ready.push_back(std::move(named));
    }
    return {};
  }

  // A private data stream is AV1 when its first packet looks like an AV1
  // temporal unit (see looksLikeAv1); any other is left alone.
  base::Status dataPacket(const AVPacket& p, const AVStream& st) {
    auto [seen, fresh] = dataStreams.try_emplace(p.stream_index, false);
    if (fresh) seen->second = looksLikeAv1(std::span<const std::uint8_t>(p.data, static_cast<std::size_t>(p.size)));
    if (!seen->second) return {};
    if (videoStream < 0) startVideo(p.stream_index, VideoCodec::Av1, *st.codecpar);
    return videoStream == p.stream_index ? accessUnit(p, st) : base::ok();
  }

  // The first video stream of a forwarded codec is the one forwarded. What
  // libavformat knows of its parameter sets already (extradata, which an
  // MPEG-TS stream has only in some demuxers' hands) is taken as if a
  // packet had carried it, the stream's own in-band sets replacing it.
  void startVideo(int index, VideoCodec codec, const AVCodecParameters& par) {
    videoStream = index;
    videoCodec = codec;
    if (!par.extradata || par.extradata_size <= 0) return;
    const std::span<const std::uint8_t> extra(par.extradata, static_cast<std::size_t>(par.extradata_size));
    switch (codec) {
      case VideoCodec::H264:
        if (extra[0] != 1) h264Picture(extra);  // Annex B; an avcC record is not what TS demuxing gives
        break;
      case VideoCodec::Hevc:
        if (extra[0] != 1) {
          hevcPicture(extra);
        } else if (auto record = hevc::parseDecoderConfig(base::SharedBytes(base::Buffer(extra.begin(), extra.end())))) {
          for (const auto& u : record->units) takeHevcSet(u.span());
        }
        break;
      case VideoCodec::Av1: {
        constexpr std::size_t kAv1RecordHead = 4;
        const bool record = extra[0] == 0x81 && extra.size() >= kAv1RecordHead;
        av1Picture(base::SharedBytes(base::Buffer(extra.begin() + (record ? kAv1RecordHead : 0), extra.end())));
        break;
      }
    }
  }

  // One PES packet, one access unit (for AV1 one temporal unit). One without
  // a timestamp cannot be placed and is dropped.
  base::Status accessUnit(const AVPacket& p, const AVStream& st) {
    if (static_cast<std::size_t>(p.size) > limits.maxAccessUnit)
      return base::failf("access unit over %d bytes", limits.maxAccessUnit);
    const auto dts = timeOf(p.dts != AV_NOPTS_VALUE ? p.dts : p.pts, st);
    if (!dts || *dts < 0) return {};
    const std::span<const std::uint8_t> data(p.data, static_cast<std::size_t>(p.size));
    std::optional<Picture> picture;
    switch (videoCodec) {
      case VideoCodec::H264: picture = h264Picture(data); break;
      case VideoCodec::Hevc: picture = hevcPicture(data); break;
      case VideoCodec::Av1: picture = av1Picture(base::SharedBytes(base::Buffer(data.begin(), data.end()))); break;
    }
    if (setsChanged) {
      setsChanged = false;
      // Parameter sets that make no record leave the last one in force.
      if (auto record = buildRecord(); record && *record != videoConfig) {
        videoConfig = std::move(*record);
        rtmp::MediaPacket config;
        config.kind = kinds().config;
        config.timeNs = *dts;
        config.data = base::SharedBytes(videoConfig);
        ready.push_back(std::move(config));
      }
    }
    if (!picture || videoConfig.empty()) return {};
    if (picture->frame.size() > limits.maxAccessUnit)
      return base::failf("access unit over %d bytes", limits.maxAccessUnit);
    rtmp::MediaPacket au;
    au.kind = kinds().frame;
    au.keyFrame = picture->key;
    au.timeNs = *dts;
    if (p.pts != AV_NOPTS_VALUE && p.dts != AV_NOPTS_VALUE && p.pts > p.dts)
      au.compositionOffsetNs = av_rescale_q(p.pts - p.dts, st.time_base, kNanoseconds);
    au.data = std::move(picture->frame);
    ready.push_back(std::move(au));
    return {};
  }

  struct Kinds {
    int config, frame;
  };
  Kinds kinds() const {
    switch (videoCodec) {
      case VideoCodec::Hevc: return {rtmp::kHevcDecoderConfig, rtmp::kHevcFrame};
      case VideoCodec::Av1: return {rtmp::kAv1DecoderConfig, rtmp::kAv1Frame};
      default: return {rtmp::kH264DecoderConfig, rtmp::kH264AccessUnit};
    }
  }

  // The record of the parameter sets in force, as the RTMP side's sequence
  // start carries it.
  base::Result<base::Buffer> buildRecord() const {
    const std::vector<std::span<const std::uint8_t>> v(vps.begin(), vps.end()), s(sps.begin(), sps.end()),
        q(pps.begin(), pps.end());
    switch (videoCodec) {
      case VideoCodec::Hevc: return hevc::buildDecoderConfig(v, s, q);
      case VideoCodec::Av1: return av1::buildCodecConfig(base::SharedBytes(av1Header));
      default: return h264::buildDecoderConfig(s, q);
    }
  }

  // The sets of one kind that an access unit carried replace those in force.
  void replaceSets(std::vector<base::Buffer>& inForce, std::vector<base::Buffer>& here) {
    if (here.empty()) return;
    inForce = std::move(here);
    here.clear();
    setsChanged = true;
  }

  // The access unit's parameter sets taken out, the rest as length-prefixed
  // units; nullopt when nothing is left.
  std::optional<Picture> h264Picture(std::span<const std::uint8_t> data) {
    std::vector<std::span<const std::uint8_t>> kept;
    bool key = false;
    for (const auto& u : h264::splitAnnexB(data)) {
      switch (h264::nalType(u[0])) {
        case h264::kNalSps: spsHere.emplace_back(u.begin(), u.end()); break;
        case h264::kNalPps: ppsHere.emplace_back(u.begin(), u.end()); break;
        // Delimiters and filler say nothing the packets need.
        case kNalAccessUnitDelimiter: case kNalFillerData: break;
        case h264::kNalSliceIdr: key = true; [[fallthrough]];
        default: kept.push_back(u); break;
      }
    }
    replaceSets(sps, spsHere);
    replaceSets(pps, ppsHere);
    if (kept.empty()) return std::nullopt;
    return Picture{base::SharedBytes(h264::toAvcc(kept)), key};
  }

  // A VPS, SPS or PPS into the sets of this access unit; false for any other unit.
  bool takeHevcSet(std::span<const std::uint8_t> u) {
    switch (hevc::nalType(u[0])) {
      case hevc::kNalVps: vpsHere.emplace_back(u.begin(), u.end()); return true;
      case hevc::kNalSps: spsHere.emplace_back(u.begin(), u.end()); return true;
      case hevc::kNalPps: ppsHere.emplace_back(u.begin(), u.end()); return true;
      default: return false;
    }
  }

  std::optional<Picture> hevcPicture(std::span<const std::uint8_t> data) {
    std::vector<std::span<const std::uint8_t>> kept;
    bool key = false;
    for (const auto& u : h264::splitAnnexB(data)) {
      if (u.size() < 2 || takeHevcSet(u)) continue;  // a unit shorter than its header is no unit
      const std::uint8_t type = hevc::nalType(u[0]);
      if (type >= kHevcNalDelimiter && type <= kHevcNalFillerData) continue;  // delimiter, ends, filler
      key = key || (type >= kHevcNalFirstIrap && type <= kHevcNalLastIrap);
      kept.push_back(u);
    }
    replaceSets(vps, vpsHere);
    replaceSets(sps, spsHere);
    replaceSets(pps, ppsHere);
    if (kept.empty()) return std::nullopt;
    return Picture{base::SharedBytes(h264::toAvcc(kept)), key};
  }

  // A temporal unit leaves as it came (OBUs, each with its size); one whose
  // OBUs do not split is dropped, as a decoder would skip it. Its sequence
  // header, if new, is the record's.
  std::optional<Picture> av1Picture(const base::SharedBytes& unit) {
    auto obus = av1::splitObus(unit);
    if (!obus) return std::nullopt;
    for (const auto& obu : *obus) {
      if (obu.type != av1::kObuSequenceHeader) continue;
      auto header = av1::parseSequenceHeader(obu.payload.span());
      if (!header) break;
      if (obu.whole.span().size() != av1Header.size() ||
          !std::equal(av1Header.begin(), av1Header.end(), obu.whole.span().begin())) {
        av1Header.assign(obu.whole.span().begin(), obu.whole.span().end());
        setsChanged = true;
      }
      av1ReducedStill = header->reducedStillPicture;
      break;
    }
    const bool picture = std::any_of(obus->begin(), obus->end(), [](const av1::Obu& o) {
      return o.type == av1::kObuFrame || o.type == av1::kObuFrameHeader;
    });
    if (!picture) return std::nullopt;  // headers or metadata alone
    return Picture{unit, av1::startsKeyFrame(*obus, av1ReducedStill)};
  }

  // A PES packet holds one or more ADTS frames, and the PES header's
  // timestamp is the first one's: the others follow it, 1024 samples each.
  // Frames that do not parse are skipped, as a decoder would.
  base::Status aacFrames(const AVPacket& p, const AVStream& st) {
    if (auto stamped = timeOf(p.pts != AV_NOPTS_VALUE ? p.pts : p.dts, st)) audioNextNs = *stamped;
    if (!audioNextNs) return {};
    std::span<const std::uint8_t> rest(p.data, static_cast<std::size_t>(p.size));
    while (!rest.empty()) {
      auto f = parseAdts(rest);
      if (!f) return {};
      rest = rest.subspan(f->frameSize);
      const std::int64_t timeNs = *audioNextNs;
      *audioNextNs += kAacFrameSamples * 1'000'000'000LL / f->sampleRate;
      if (timeNs < 0 || f->raw.empty()) continue;
      if (!audioConfigSent || f->config != audioConfig) {
        audioConfig = f->config;
        audioConfigSent = true;
        rtmp::MediaPacket config;
        config.kind = rtmp::kAacDecoderConfig;
        config.timeNs = timeNs;
        config.data = base::SharedBytes(base::Buffer(audioConfig.begin(), audioConfig.end()));
        ready.push_back(std::move(config));
      }
      rtmp::MediaPacket frame;
      frame.kind = rtmp::kAacFrame;
      frame.timeNs = timeNs;
      frame.data = base::SharedBytes(base::Buffer(f->raw.begin(), f->raw.end()));
      ready.push_back(std::move(frame));
    }
    return {};
  }
};

TsReader::TsReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
TsReader::~TsReader() = default;

base::Result<std::unique_ptr<TsReader>> TsReader::open(ByteSource source, const TsLimits& limits) {
  static std::once_flag quiet;
  std::call_once(quiet, [] { av_log_set_level(AV_LOG_QUIET); });
  auto s = std::make_unique<State>();
  s->source = std::move(source);
  s->limits = limits;
  auto* buffer = static_cast<std::uint8_t*>(av_malloc(limits.ioBuffer));
  if (!buffer) return base::fail("out of memory");
  s->io = avio_alloc_context(buffer, static_cast<int>(limits.ioBuffer), 0, s.get(), &State::read, nullptr, nullptr);
  s->format = avformat_alloc_context();
  s->packet = av_packet_alloc();
  if (!s->io || !s->format || !s->packet) {
    if (!s->io) av_free(buffer);
    return base::fail("out of memory");
  }
  s->format->pb = s->io;
  s->format->probesize = limits.probeBytes;
  s->format->max_streams = static_cast<int>(limits.maxStreams);
  // No parsers: encoders put one access unit in each PES packet, and a
  // parser would hold each one back until it saw the next one begin (on top
  // of the demuxer, which hands on a PES packet of open length only when the
  // next begins). The demuxer hands on a PES packet whole up to its
  // max_packet_size and splits a longer one into pieces of more than that
  // less one TS packet, so with room over the bound every piece of an access
  // unit too large is itself over the bound and refused. It is kept above
  // the 64 KiB a PES length can say, too: libavformat 5.1 writes past its
  // buffer when a PES packet of known length is longer than max_packet_size.
  s->format->flags |= AVFMT_FLAG_NOPARSE | AVFMT_FLAG_NOFILLIN;
  constexpr std::size_t kLongestKnownPes = 0x10000, kRoom = 1024;
  const auto maxPacket = static_cast<std::int64_t>(std::max(limits.maxAccessUnit, kLongestKnownPes) + kRoom);
  AVDictionary* demuxerOptions = nullptr;
  av_dict_set_int(&demuxerOptions, "max_packet_size", maxPacket, 0);
  const AVInputFormat* ts = av_find_input_format("mpegts");
  if (!ts) {
    av_dict_free(&demuxerOptions);
    return base::fail("libavformat without an MPEG-TS demuxer");
  }
  const int rc = avformat_open_input(&s->format, nullptr, ts, &demuxerOptions);
  av_dict_free(&demuxerOptions);
  if (rc < 0) return tl::unexpected(s->failure(rc));
  s->bytesWithoutPacket = 0;
  return std::unique_ptr<TsReader>(new TsReader(std::move(s)));
}

base::Result<rtmp::MediaPacket> TsReader::next() {
  State& s = *state_;
  while (s.ready.empty()) {
    if (s.ended) return tl::unexpected(*s.ended);
    const int rc = av_read_frame(s.format, s.packet);
    if (rc < 0) {
      s.ended = s.failure(rc);
      continue;
    }
    s.bytesWithoutPacket = 0;
    // What the packet made before it failed goes out first.
    if (auto st = s.handle(*s.packet); !st) s.ended = st.error();
    av_packet_unref(s.packet);
  }
  rtmp::MediaPacket p = std::move(s.ready.front());
  s.ready.pop_front();
  return p;
}

}  // namespace srtserver
