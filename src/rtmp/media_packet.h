#pragma once
// What the RTMP ingest delivers per read.

#include <cstdint>

#include "base/bytes.h"

namespace rtmp {

enum PacketKind : int {
  kH264AccessUnit = 1,
  kAacFrame = 2,
  kOpusFrame = 3,
  kH264DecoderConfig = 4,
  kAacDecoderConfig = 6,
  kMetadata = 7,
  // Audio the bridge does not forward (MP3, Speex, G.711, ...): the whole
  // tag body, so the format can be named (otherAudioName in flv_tag.h).
  kOtherAudio = 8,
  // Video in a codec other than H.264 (FLV codec ids other than 7, enhanced
  // RTMP FourCCs such as hvc1, av01, vp09): the whole tag body, so the codec
  // can be named (otherVideoName in flv_tag.h).
  kOtherVideo = 9,
  // Enhanced RTMP HEVC (hvc1) and AV1 (av01), and HEVC in legacy FLV tags
  // (codec id 12), which the meeting is not offered, so only the re-encoder
  // takes them. The sequence start's record
  // (HEVCDecoderConfigurationRecord / AV1CodecConfigurationRecord, at time
  // 0 like kH264DecoderConfig), the coded frames (HEVC: NAL units with the
  // record's length size; AV1: OBUs, each with its size), and the sequence
  // end (no data).
  kHevcDecoderConfig = 10,
  kHevcFrame = 11,
  kHevcSequenceEnd = 12,
  kAv1DecoderConfig = 13,
  kAv1Frame = 14,
  kAv1SequenceEnd = 15,
};

struct MediaPacket {
  int kind = 0;
  bool keyFrame = false;
  std::int64_t compositionOffsetNs = 0;  // FLV composition time x 1e6 (AV1 has none)
  std::int64_t timeNs = 0;               // RTMP message timestamp x 1e6
  bool legacyHevc = false;               // a kHevc* packet from a legacy tag (FLV codec id 12), named so
  base::SharedBytes data;                // tag body after the FLV tag header
};

}  // namespace rtmp
