#pragma once
// What the command line says, as one value: the parser fills it in and the
// run sequence hands each component the part it needs.

#include <chrono>
#include <cstdint>
#include <string>

#include "rtmp/listen_address.h"
#include "video/reencode_mode.h"
#include "zelvo/default_endpoint.h"

namespace feedgate {

struct Settings {
  // The API key or the guest link, from the argument, the environment or a file.
  std::string apiKeyOrGuestLink;
  std::string apiEndpoint = zelvo::kDefaultAPIEndpoint;
  std::string user = "rtmp-test";
  std::string userID;
  std::string roomID;
  // --rtmp-listen-addr, parsed; an empty url: no RTMP listener (only SRT).
  rtmp::ListenAddress rtmpListen;
  // PEM files of an rtmps:// listener (both or neither, and only with rtmps).
  std::string rtmpTlsCert;
  std::string rtmpTlsKey;
  // --srt-listen-addr, parsed; an empty url: no SRT listener.
  rtmp::ListenAddress srtListen;
  // SRT's own encryption (10 to 79 characters); empty: none.
  std::string srtPassphrase;
  // SRT's receiver latency, the loss-recovery window on the encoder's leg.
  std::chrono::milliseconds srtLatency{120};
  bool verbose = false;
  // The jitter buffer's delay (--delay, 32-bit signed ms); 0 or less: each
  // frame leaves when the next arrives.
  std::chrono::milliseconds delay{150};
  // Empty: every stream name is accepted.
  std::string streamKey;
  video::ReencodeMode videoReencode = video::ReencodeMode::Auto;
  // With videoReencode auto: the video offered as simulcast layers.
  bool simulcast = false;
  // Off: the audio track stays silent.
  bool audio = false;
  // Without a publisher for this long the bridge leaves; 0: never.
  std::chrono::seconds idleExit{0};
  // Between statistics lines while a publisher is connected; 0: none.
  std::chrono::seconds statsInterval{10};
  // HOST:PORT of the metrics endpoint; empty: none.
  std::string metricsAddr;
};

}  // namespace feedgate
