/*
 * Turns an HEVC or AV1 decoder configuration packet into a FeedFormat: the packet kind picks the
 * codec, that codec's record parser gives profile and level, and the sequence data inside the
 * record gives the picture size.
 */
#include "ingest/coded_config.h"

#include "av1/codec_config.h"
#include "av1/sequence_header.h"
#include "hevc/decoder_config.h"
#include "hevc/sps.h"

namespace ingest {

video::SourceCodec codedCodec(const rtmp::MediaPacket& p) {
  switch (p.kind) {
    case rtmp::kHevcDecoderConfig:
    case rtmp::kHevcFrame:
    case rtmp::kHevcSequenceEnd:
      return video::SourceCodec::Hevc;
    case rtmp::kAv1DecoderConfig:
    case rtmp::kAv1Frame:
    case rtmp::kAv1SequenceEnd:
      return video::SourceCodec::Av1;
    default:
      return video::SourceCodec::H264;
  }
}

base::Result<FeedFormat> readCodedConfig(const rtmp::MediaPacket& p) {
  FeedFormat f;
  f.codec = video::sourceCodecName(codedCodec(p));
  if (codedCodec(p) == video::SourceCodec::Hevc) {
    auto config = hevc::parseDecoderConfig(p.data);
    if (!config) return tl::unexpected(config.error());
    f.profile = hevc::profileName(config->profileIdc);
    f.level = hevc::levelName(config->levelIdc);
    // An SPS that does not parse is no error: width and height keep their default 0, which
    // describe() prints as "picture size unknown".
    if (auto sps = hevc::parseSps(hevc::firstUnit(*config, hevc::kNalSps).span())) {
      f.width = sps->width;
      f.height = sps->height;
    }
    return f;
  }
  // Whatever is not HEVC lands here, so the caller must pass only the two configuration kinds.
  auto config = av1::parseCodecConfig(p.data);
  if (!config) return tl::unexpected(config.error());
  f.profile = av1::profileName(config->profile);
  f.level = av1::levelName(config->levelIdx);
  if (auto header = av1::findSequenceHeader(config->configObus)) {
    f.width = header->maxWidth;
    f.height = header->maxHeight;
  }
  return f;
}

}  // namespace ingest
