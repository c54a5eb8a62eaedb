#pragma once
// FLV tags (audio, video, script data, and those inside aggregate messages)
// turned into media packets.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "rtmp/media_packet.h"
#include "rtmp/message.h"

namespace rtmp {

// Appends the packets a message stands for to `out`: none for messages that
// are skipped (other codecs, too short for their header, not metadata),
// several for an aggregate. Payloads are views into the message's buffer.
void appendMediaPackets(const Message& msg, std::vector<MediaPacket>& out);

// One tag body of FLV type 8, 9, 18 or 15 at `timestampMs`.
void appendTagPackets(std::uint8_t tagType, std::uint32_t timestampMs, const base::SharedBytes& body,
                      std::vector<MediaPacket>& out);

// The name of the audio format of a kOtherAudio packet's tag body, for the
// line that says it is not forwarded: "MP3", "Speex", "G.711 A-law", ... or
// an enhanced tag's FourCC ("ac-3").
std::string otherAudioName(std::span<const std::uint8_t> tagBody);

// The same for a kOtherVideo packet: "Sorenson H.263 (FLV codec id 2)",
// "HEVC (hvc1)", "AV1 (av01)", "VP9 (vp09)", ...
std::string otherVideoName(std::span<const std::uint8_t> tagBody);

// The codec of a video packet of any kind, named as above: "H.264",
// "HEVC (hvc1)", "AV1 (av01)", or otherVideoName of a kOtherVideo's body.
std::string videoCodecName(const MediaPacket& p);

}  // namespace rtmp
