#include "ingest/ingest_starter.h"

#include "ingest/ingest_context.h"
#include "ingest/srt_ingest.h"

namespace ingest {

bool IngestStarter::start(std::shared_ptr<rtp::RTPWriter> videoTrack, std::shared_ptr<rtp::RTPWriter> audioTrack,
                          const audio::AacToOpusOptions& audioEncoder,
                          std::vector<std::shared_ptr<rtp::RTPWriter>> layers) {
  std::lock_guard lock(mu_);
  if (started_ || (!socket_ && !srtSocket_)) return false;
  started_ = true;
  options_.session.audioEncoder = audioEncoder;
  options_.simulcastLayers = std::move(layers);
  auto context = std::make_shared<IngestContext>(options_, std::move(videoTrack), std::move(audioTrack));
  bool listening = false;
  // The listening sockets are never closed and their threads serve
  // publishers until the process ends, so the handles are deliberately
  // never destroyed: stopping one would join its thread, and nobody is there
  // to ask for it.
  if (socket_) {
    auto listener = startIngest(std::move(socket_), listenAddr_, options_, context);
    listening = listener->listening();
    [[maybe_unused]] rtmp::RtmpListener* forTheProcessLifetime = listener.release();
  }
  if (srtSocket_) {
    auto listener = startSrtIngest(std::move(srtSocket_), srtListenAddr_, context);
    listening = listener->listening() || listening;
    [[maybe_unused]] srtserver::SrtListener* forTheProcessLifetime = listener.release();
  }
  return listening;
}

}  // namespace ingest
