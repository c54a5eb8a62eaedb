#pragma once
// RTMP ingest into the meeting's tracks: the listener serving publisher
// sessions one at a time, and the options every listener's sessions share.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/warning_limiter.h"
#include "ingest/publisher_session.h"
#include "rtmp/listener.h"
#include "rtp/rtp_writer.h"

namespace ingest {

struct IngestOptions {
  // The same for every publisher's session.
  SessionOptions session;
  JitterBufferFactory newJitterBuffer = newMediaJitterBuffer;
  // Publishers whose stream name (an SRT caller's streamid) differs are
  // refused; empty: any name.
  std::string streamKey;
  // Whether the encoder's sound goes to the audio track (--audio).
  bool audio = false;
  // Simulcast the meeting's answer accepted: the lower layers' tracks, half
  // size first (the video track is the top layer); empty: one stream.
  std::vector<std::shared_ptr<rtp::RTPWriter>> simulcastLayers;
  // Where "Publisher refused: wrong stream key" and the other refusals go;
  // null: a limiter of its own that writes the first of each and counts the rest.
  std::shared_ptr<base::WarningLimiter> refusalWarnings;
  // Hears how each session goes (and of refused publishers); null: nobody.
  std::shared_ptr<SessionObserver> observer;
  // RTMPS: the certificate the listener serves with; null: plain RTMP.
  std::shared_ptr<rtmp::TlsServerContext> tls;
  // Why a connection's TLS handshake failed (on a preparing thread).
  std::function<void(const std::string&)> onTlsFailure;
  // On the listener's thread, around each publisher's session (either listener's).
  std::function<void()> onPublisherStart;
  std::function<void()> onPublisherEnd;
};

class IngestContext;

// Serves `socket` (bound by rtmp::bindRtmpListener) on the listener's own
// thread and returns at once; port() tells where it listens, stop() ends it.
// The tracks' RTP streams are made before it listens (IngestContext), and
// each publisher's session uses them in turn, so sequence numbers carry on
// from one publisher to the next.
std::unique_ptr<rtmp::RtmpListener> startIngest(rtmp::ListenSocket socket, const std::string& listenAddr,
                                                IngestOptions options, std::shared_ptr<rtp::RTPWriter> videoTrack,
                                                std::shared_ptr<rtp::RTPWriter> audioTrack = nullptr);

// The same with the streams, the key and the one publisher at a time shared
// with another listener (the SRT one).
std::unique_ptr<rtmp::RtmpListener> startIngest(rtmp::ListenSocket socket, const std::string& listenAddr,
                                                const IngestOptions& options, std::shared_ptr<IngestContext> context);

}  // namespace ingest
