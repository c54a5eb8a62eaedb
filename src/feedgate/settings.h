#pragma once
// Process-wide settings, written once by the command-line parser before the
// run action starts and only read afterwards (no locking needed).

#include <cstdint>
#include <string>

#include "video/reencode_mode.h"

namespace feedgate {

extern std::string apiEndpointFlag;
extern std::string userFlag;
extern std::string userIDFlag;
extern std::string roomIDFlag;
extern std::string rtmpListenAddrFlag;
extern bool verboseFlag;
extern std::int32_t jitterQueueLenMSFlag;
// Empty: every stream name is accepted.
extern std::string streamKeyFlag;
// When the publisher's video is re-encoded (--video-reencode).
extern video::ReencodeMode videoReencodeFlag;
// Off: the audio track stays silent, as without the flag.
extern bool audioFlag;

}  // namespace feedgate
