#pragma once
// RTMP ingest into the meeting's tracks: the listener serving publisher
// sessions one at a time, and the RTP streams those sessions share in turn.

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/warning_limiter.h"
#include "ingest/publisher_session.h"
#include "rtmp/listener.h"
#include "rtp/rtp_writer.h"

namespace ingest {

struct IngestOptions {
  // The same for every publisher's session.
  SessionOptions session;
  JitterBufferFactory newJitterBuffer = newMediaJitterBuffer;
  // Publishers whose stream name differs are refused; empty: any name.
  std::string streamKey;
  // Whether the encoder's sound goes to the audio track (--audio).
  bool audio = false;
  // Where "Publisher refused: wrong stream key" goes; null: a limiter of its
  // own that writes the first refusal and counts the rest.
  std::shared_ptr<base::WarningLimiter> refusalWarnings;
  // Hears how each session goes (and of refused publishers); null: nobody.
  std::shared_ptr<SessionObserver> observer;
  // RTMPS: the certificate the listener serves with; null: plain RTMP.
  std::shared_ptr<rtmp::TlsServerContext> tls;
  // Why a connection's TLS handshake failed (on a preparing thread).
  std::function<void(const std::string&)> onTlsFailure;
  // On the listener's thread, around each publisher's session.
  std::function<void()> onPublisherStart;
  std::function<void()> onPublisherEnd;
};

// Serves `socket` (bound by rtmp::bindRtmpListener) on the listener's own
// thread and returns at once; port() tells where it listens, stop() ends it.
// The video stream (and with options.audio and an audio track, the audio
// stream) is made once the socket listens, with the track's SSRC and payload
// type when the track fixes them, and each publisher's session uses it in
// turn, so sequence numbers carry on from one publisher to the next.
std::unique_ptr<rtmp::RtmpListener> startIngest(rtmp::ListenSocket socket, const std::string& listenAddr,
                                                IngestOptions options, std::shared_ptr<rtp::RTPWriter> videoTrack,
                                                std::shared_ptr<rtp::RTPWriter> audioTrack = nullptr);

// The connected handler runs each time WebRTC (re)connects; the first run
// starts ingest on the socket bound at start-up, later runs leave that
// listener serving and bind nothing new. The listener then serves until the
// process ends.
class IngestStarter {
 public:
  IngestStarter(rtmp::ListenSocket socket, std::string listenAddr, IngestOptions options = {})
      : socket_(std::move(socket)), listenAddr_(std::move(listenAddr)), options_(std::move(options)) {}
  // True when this call started the listener.
  bool start(std::shared_ptr<rtp::RTPWriter> videoTrack, std::shared_ptr<rtp::RTPWriter> audioTrack = nullptr);

 private:
  std::mutex mu_;
  rtmp::ListenSocket socket_;  // guarded by mu_; empty once handed to the listener
  const std::string listenAddr_;
  IngestOptions options_;  // guarded by mu_
};

}  // namespace ingest
