#pragma once
// The media packets of an FLV file, as the RTMP ingest would deliver its tags
// (for fixtures made with ffmpeg -f flv).

#include <string>
#include <vector>

#include "rtmp/media_packet.h"

namespace rtmp {

// Empty when the file cannot be read; a tag cut short ends the file there.
std::vector<MediaPacket> readFlvFile(const std::string& path);

}  // namespace rtmp
