#pragma once
// RTMP ingest into the video track: the listener with the publisher session
// and the packetizer (h264Encoder) its sessions share.

#include <memory>
#include <string>

#include "feedgate/publisher_session.h"
#include "rtmp/listener.h"
#include "rtp/rtp_writer.h"

namespace feedgate {

struct IngestOptions {
  JitterBufferFactory newJitterBuffer = NewVideoJitterBuffer;
  // Publishers whose stream name differs are refused; empty: any name.
  std::string streamKey;
};

// Starts the listener on its own thread. The listener lives for the rest of
// the process; when listening fails, nothing happens and nothing is logged.
// Returns whether it listens.
bool setupRtmpServer(std::shared_ptr<rtp::RTPWriter> videoTrack, const std::string& listenAddr,
                     IngestOptions options = {});

// The same wiring, handing back the listener (tests stop it; port() tells
// where it listens). The packetizer is made and initialized once the socket
// listens, and each publisher's session uses it in turn.
std::unique_ptr<rtmp::RtmpListener> startVideoIngest(std::shared_ptr<rtp::RTPWriter> videoTrack,
                                               const std::string& listenAddr, IngestOptions options = {});
std::unique_ptr<rtmp::RtmpListener> startVideoIngest(std::shared_ptr<rtp::RTPWriter> videoTrack,
                                               const std::string& listenAddr,
                                               JitterBufferFactory newJitterBuffer);

// Whether the listen address can be reached only from this machine.
bool listensOnLoopbackOnly(const std::string& listenAddr);

}  // namespace feedgate
