#pragma once
// Named FLV tag bodies and the packet each becomes (tests and fuzz seeds).

#include <cstddef>
#include <ostream>
#include <string>
#include <vector>

#include "cases/bytes.h"
#include "rtmp/media_packet.h"
#include "rtmp/message.h"

namespace rtmp::testing {

struct TagCase {
  std::string name;
  std::uint8_t type;
  Bytes body;
  int kind;  // 0: skipped
  bool key;
  std::size_t headerSize;  // where the packet's data starts in the body
};

inline void PrintTo(const TagCase& c, std::ostream* os) { *os << c.name; }

inline std::vector<TagCase> flvTagCases() {
  return {
      TagCase{"avc_key_frame", kVideo, hex("17 01 000000 0000000165"), kH264AccessUnit, true, 5},
      TagCase{"avc_inter_frame", kVideo, hex("27 01 000000 0000000141"), kH264AccessUnit, false, 5},
      TagCase{"avc_decoder_config", kVideo, hex("17 00 000000 0164"), kH264DecoderConfig, false, 5},
      TagCase{"avc_end_of_sequence", kVideo, hex("17 02 000000"), 0, false, 0},
      TagCase{"avc_too_short", kVideo, hex("17 01 00"), 0, false, 0},
      // FLV codec id 12: HEVC in AVC's tag layout (CDNs' encoders before enhanced RTMP).
      TagCase{"legacy_hevc_config", kVideo, hex("1c 00 000000 01 01600000 0090000000000000 5d f000 fcfd f8f8 00 0f 00"),
              kHevcDecoderConfig, false, 5},
      TagCase{"legacy_hevc_key_frame", kVideo, hex("1c 01 000000 00000003 260101"), kHevcFrame, true, 5},
      TagCase{"legacy_hevc_inter_frame", kVideo, hex("2c 01 000021 00000003 020101"), kHevcFrame, false, 5},
      TagCase{"legacy_hevc_sequence_end", kVideo, hex("1c 02 000000"), kHevcSequenceEnd, false, 5},
      TagCase{"legacy_hevc_too_short", kVideo, hex("1c 01 00"), 0, false, 0},
      TagCase{"sorenson_h263", kVideo, hex("12 00 00 00 00 00"), kOtherVideo, false, 0},
      TagCase{"vp6", kVideo, hex("24 00 00"), kOtherVideo, false, 0},
      // Enhanced RTMP video: avc1 is forwarded, hvc1 and av01 re-encoded,
      // other FourCCs named.
      TagCase{"ex_avc_config", kVideo, hex("90 61766331 0164"), kH264DecoderConfig, false, 5},
      TagCase{"ex_avc_frame", kVideo, hex("91 61766331 000000 0000000165"), kH264AccessUnit, true, 8},
      TagCase{"ex_avc_frame_x", kVideo, hex("a3 61766331 0000000141"), kH264AccessUnit, false, 5},
      TagCase{"ex_avc_frame_too_short", kVideo, hex("91 61766331 00"), 0, false, 0},
      TagCase{"ex_avc_sequence_end", kVideo, hex("92 61766331"), 0, false, 0},
      // hvc1: a record, NAL units behind a composition time (or none: type 3).
      TagCase{"ex_hevc_config", kVideo, hex("90 68766331 01 01600000 0090000000000000 5d f000 fcfd f8f8 00 0f 00"),
              kHevcDecoderConfig, false, 5},
      TagCase{"ex_hevc_key_frame", kVideo, hex("91 68766331 000000 00000003 260101"), kHevcFrame, true, 8},
      TagCase{"ex_hevc_inter_frame", kVideo, hex("a1 68766331 000021 00000003 020101"), kHevcFrame, false, 8},
      TagCase{"ex_hevc_frame_x", kVideo, hex("a3 68766331 00000003 020101"), kHevcFrame, false, 5},
      TagCase{"ex_hevc_frame_too_short", kVideo, hex("91 68766331 0000"), 0, false, 0},
      TagCase{"ex_hevc_sequence_end", kVideo, hex("92 68766331"), kHevcSequenceEnd, false, 5},
      TagCase{"ex_hevc_sequence_end_with_bytes", kVideo, hex("b2 68766331 00000003 020101"), kHevcSequenceEnd, false,
              12},
      TagCase{"ex_hevc_empty_config", kVideo, hex("90 68766331"), kHevcDecoderConfig, false, 5},
      // ModEx (type 7): size-1, 3 bytes of nanosecond offset, then coded frames (1).
      TagCase{"ex_modex_hevc_frame", kVideo, hex("97 02 000010 01 68766331 000000 00000003 260101"), kHevcFrame,
              true, 13},
      TagCase{"ex_multitrack_hevc", kVideo, hex("96 00 68766331 00"), kOtherVideo, false, 0},
      // av01: a record (marker and version, profile and level, flags, then
      // the sequence header OBU), OBUs with no composition time before them.
      TagCase{"ex_av1_config", kVideo, hex("90 61763031 81 04 0c 00 0a 0b 00000042 a7bfe6ff 8000"), kAv1DecoderConfig,
              false, 5},
      TagCase{"ex_av1_key_frame", kVideo, hex("91 61763031 12 00 32 03 101000"), kAv1Frame, true, 5},
      TagCase{"ex_av1_inter_frame", kVideo, hex("a1 61763031 12 00 32 02 3000"), kAv1Frame, false, 5},
      TagCase{"ex_av1_frame_x", kVideo, hex("a3 61763031 12 00"), kAv1Frame, false, 5},
      TagCase{"ex_av1_sequence_end", kVideo, hex("92 61763031"), kAv1SequenceEnd, false, 5},
      TagCase{"ex_vp9_frame", kVideo, hex("93 76703039 00"), kOtherVideo, false, 0},
      TagCase{"ex_video_command", kVideo, hex("d1 68766331 00"), 0, false, 0},
      TagCase{"ex_video_too_short", kVideo, hex("91 6876"), 0, false, 0},
      TagCase{"empty_video", kVideo, {}, 0, false, 0},
      TagCase{"aac_frame", kAudio, hex("af 01 2110"), kAacFrame, false, 2},
      TagCase{"aac_config", kAudio, hex("af 00 1190"), kAacDecoderConfig, false, 2},
      TagCase{"aac_too_short", kAudio, hex("af"), 0, false, 0},
      TagCase{"opus", kAudio, hex("d0 fc"), kOpusFrame, false, 1},
      // Enhanced RTMP: format 9, packet type in the low nibble, then the FourCC.
      TagCase{"ex_opus_frame", kAudio, hex("91 4f707573 fc"), kOpusFrame, false, 5},
      TagCase{"ex_opus_id_header", kAudio, hex("90 4f707573 4f70757348656164 01 02"), 0, false, 0},
      TagCase{"ex_opus_sequence_end", kAudio, hex("92 4f707573"), 0, false, 0},
      TagCase{"ex_aac_config", kAudio, hex("90 6d703461 1190"), kAacDecoderConfig, false, 5},
      TagCase{"ex_aac_frame", kAudio, hex("91 6d703461 2110"), kAacFrame, false, 5},
      TagCase{"ex_modex_opus_frame", kAudio, hex("97 02 000010 01 4f707573 fc"), kOpusFrame, false, 10},
      TagCase{"ex_modex_too_short", kAudio, hex("97 02 0000"), 0, false, 0},
      TagCase{"ex_too_short", kAudio, hex("91 4f70"), 0, false, 0},
      // Not forwarded: the whole body, so the format can be named.
      TagCase{"ex_ac3", kAudio, hex("91 61632d33 00"), kOtherAudio, false, 0},
      TagCase{"ex_multitrack", kAudio, hex("95 00 4f707573 00"), kOtherAudio, false, 0},
      TagCase{"mp3", kAudio, hex("2f 00"), kOtherAudio, false, 0},
      TagCase{"speex", kAudio, hex("b6 00"), kOtherAudio, false, 0},
      TagCase{"g711_alaw", kAudio, hex("72 00"), kOtherAudio, false, 0},
  };
}

}  // namespace rtmp::testing
