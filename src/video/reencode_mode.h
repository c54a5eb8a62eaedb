#pragma once
// --video-reencode: when the bridge re-encodes the publisher's video.

#include <optional>
#include <string_view>

namespace video {

enum class ReencodeMode {
  Auto,    // only feeds with B-frames, which browsers' WebRTC decoders cannot play
  Never,   // forward every feed as the encoder made it
  Always,  // every feed, so the meeting always gets 8-bit 4:2:0 without B-frames
};

std::optional<ReencodeMode> parseReencodeMode(std::string_view text);
std::string_view reencodeModeName(ReencodeMode mode);

}  // namespace video
