#pragma once
// What the decoder configuration of an HEVC or AV1 feed tells the session:
// the format for the publisher line and the picture size for the
// re-encoder's limit.

#include "base/result.h"
#include "ingest/feed_examiner.h"
#include "rtmp/media_packet.h"
#include "video/transcoder.h"

namespace ingest {

// The codec of a kHevc* or kAv1* packet (H.264 for any other kind).
video::SourceCodec codedCodec(const rtmp::MediaPacket& p);

// A kHevcDecoderConfig or kAv1DecoderConfig packet's record. An unreadable
// record fails (the record parsers' errors); a record without a readable
// SPS or sequence header gives no picture size (0x0), the decoder's own
// limit still holds.
base::Result<FeedFormat> readCodedConfig(const rtmp::MediaPacket& p);

}  // namespace ingest
