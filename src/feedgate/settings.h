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
// Seconds without a publisher before the bridge leaves; 0: never.
extern std::int32_t idleExitFlag;
// Seconds between statistics lines while a publisher is connected; 0: none.
extern std::int32_t statsIntervalFlag;
// HOST:PORT of the metrics endpoint; empty: none.
extern std::string metricsAddrFlag;

}  // namespace feedgate
