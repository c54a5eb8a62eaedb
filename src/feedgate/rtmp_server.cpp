#include "feedgate/rtmp_server.h"

#include <optional>

namespace feedgate {

std::unique_ptr<rtmp::RtmpListener> startVideoIngest(std::shared_ptr<rtp::RTPWriter> videoTrack,
                                               const std::string& listenAddr,
                                               JitterBufferFactory newJitterBuffer) {
  // Touched only on the listener's thread: created by onListening, then used
  // by one session at a time.
  auto h264Encoder = std::make_shared<std::optional<h264::RtpPacketizer>>();
  rtmp::ListenerHooks hooks;
  hooks.onListening = [h264Encoder] {
    h264Encoder->emplace(h264::kPayloadType, h264::kMaxPayloadSize);
    (*h264Encoder)->initialize();
  };
  hooks.session = [h264Encoder, videoTrack = std::move(videoTrack),
                   newJitterBuffer = std::move(newJitterBuffer)](rtmp::PacketReader& conn) {
    runPublisherSession(conn, **h264Encoder, videoTrack, newJitterBuffer);
  };
  return rtmp::startRtmpListener(listenAddr, std::move(hooks));
}

void setupRtmpServer(std::shared_ptr<rtp::RTPWriter> videoTrack, const std::string& listenAddr) {
  std::unique_ptr<rtmp::RtmpListener> listener = startVideoIngest(std::move(videoTrack), listenAddr);
  if (!listener->listening()) return;
  // The listening socket is never closed and its thread serves publishers
  // until the process ends, so the handle is deliberately never destroyed:
  // stopping it would join that thread, and nobody is there to ask for it.
  [[maybe_unused]] rtmp::RtmpListener* forTheProcessLifetime = listener.release();
}

}  // namespace feedgate
