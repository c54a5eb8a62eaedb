#pragma once
// RTMP ingest into the video track: the listener with the publisher session
// and the video RTP stream (h264Encoder's state) its sessions share.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "feedgate/publisher_session.h"
#include "metrics/counters.h"
#include "rtmp/listener.h"
#include "rtp/rtp_writer.h"

namespace feedgate {

struct IngestOptions {
  // The same for every publisher's session.
  SessionOptions session;
  JitterBufferFactory newJitterBuffer = NewVideoJitterBuffer;
  // Publishers whose stream name differs are refused; empty: any name.
  std::string streamKey;
  // Whether the encoder's sound goes to the audio track (--audio).
  bool audio = false;
  // The figures the sessions keep up to date; null: a private set.
  std::shared_ptr<metrics::Counters> counters;
  // On the listener's thread, around each publisher's session.
  std::function<void()> onPublisherStart;
  std::function<void()> onPublisherEnd;
};

// Starts serving the socket bound by rtmp::bindRtmpListener on its own
// thread and returns at once. The listener lives for the rest of the
// process. Returns whether it listens.
// With options.audio the sessions also write to `audioTrack` (when not null).
bool setupRtmpServer(std::shared_ptr<rtp::RTPWriter> videoTrack, rtmp::ListenSocket socket,
                     const std::string& listenAddr, IngestOptions options = {},
                     std::shared_ptr<rtp::RTPWriter> audioTrack = nullptr);

// The same wiring, handing back the listener (tests stop it; port() tells
// where it listens). The video stream (and with sound on, the audio stream)
// is made and initialized once the socket listens, with the track's SSRC
// and payload type when the track fixes them, and each publisher's session
// uses it in turn.
std::unique_ptr<rtmp::RtmpListener> startVideoIngest(std::shared_ptr<rtp::RTPWriter> videoTrack,
                                                     rtmp::ListenSocket socket, const std::string& listenAddr,
                                                     IngestOptions options = {},
                                                     std::shared_ptr<rtp::RTPWriter> audioTrack = nullptr);
// These bind first; a failure is logged as "RTMP server not started:" and
// the listener returned does not listen.
std::unique_ptr<rtmp::RtmpListener> startVideoIngest(std::shared_ptr<rtp::RTPWriter> videoTrack,
                                                     const std::string& listenAddr, IngestOptions options = {},
                                                     std::shared_ptr<rtp::RTPWriter> audioTrack = nullptr);
std::unique_ptr<rtmp::RtmpListener> startVideoIngest(std::shared_ptr<rtp::RTPWriter> videoTrack,
                                                     const std::string& listenAddr,
                                                     JitterBufferFactory newJitterBuffer);

// The connected handler runs each time WebRTC (re)connects; the first run
// starts the listener on the socket bound at start-up, later runs leave that
// listener serving and bind nothing new.
class RtmpIngestStarter {
 public:
  RtmpIngestStarter(rtmp::ListenSocket socket, std::string listenAddr, IngestOptions options = {})
      : socket_(std::move(socket)), listenAddr_(std::move(listenAddr)), options_(std::move(options)) {}
  // True when this call started the listener.
  bool start(std::shared_ptr<rtp::RTPWriter> videoTrack, std::shared_ptr<rtp::RTPWriter> audioTrack = nullptr);

 private:
  std::mutex mu_;
  rtmp::ListenSocket socket_;  // guarded by mu_; empty once handed to the listener
  const std::string listenAddr_;
  IngestOptions options_;  // guarded by mu_
};

// Whether the listen address can be reached only from this machine.
bool listensOnLoopbackOnly(const std::string& listenAddr);

}  // namespace feedgate
