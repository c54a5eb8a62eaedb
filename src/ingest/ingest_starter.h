#pragma once
// Starting ingest once the call is up: the RTMP listener, the SRT listener,
// or both, on the sockets bound at start-up, sharing one IngestContext.

#include <memory>
#include <mutex>
#include <string>

#include "ingest/rtmp_ingest.h"
#include "rtmp/listener.h"
#include "srt/srt_listener.h"

namespace ingest {

// The connected handler runs each time WebRTC (re)connects; the first run
// starts ingest on the sockets bound at start-up, later runs leave those
// listeners serving and bind nothing new. The listeners then serve until the
// process ends.
class IngestStarter {
 public:
  // Either socket may be empty (that listener is off).
  IngestStarter(rtmp::ListenSocket socket, std::string listenAddr, IngestOptions options = {},
                srtserver::SrtSocket srtSocket = {}, std::string srtListenAddr = {})
      : socket_(std::move(socket)),
        srtSocket_(std::move(srtSocket)),
        listenAddr_(std::move(listenAddr)),
        srtListenAddr_(std::move(srtListenAddr)),
        options_(std::move(options)) {}
  // True when this call started the listeners. `audioEncoder` is what the
  // meeting's answer asks of the AAC encoder (its in-band FEC); the
  // sessions take it in place of options.session.audioEncoder. `layers`:
  // the lower simulcast layers' tracks the answer accepted, in place of
  // options.simulcastLayers.
  bool start(std::shared_ptr<rtp::RTPWriter> videoTrack, std::shared_ptr<rtp::RTPWriter> audioTrack = nullptr,
             const audio::AacToOpusOptions& audioEncoder = {},
             std::vector<std::shared_ptr<rtp::RTPWriter>> layers = {});

 private:
  std::mutex mu_;
  rtmp::ListenSocket socket_;       // guarded by mu_; empty once handed to the listener
  srtserver::SrtSocket srtSocket_;  // the same
  bool started_ = false;            // guarded by mu_
  const std::string listenAddr_;
  const std::string srtListenAddr_;
  IngestOptions options_;  // guarded by mu_
};

}  // namespace ingest
