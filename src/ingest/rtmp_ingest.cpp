#include "ingest/rtmp_ingest.h"

#include <optional>

#include "audio/opus_rtp.h"
#include "base/log.h"
#include "base/warning_limiter.h"
#include "ingest/stream_key.h"

namespace ingest {

namespace {

// A stream initialized from the system's random source, with the track's
// SSRC (the one its offer announced) and payload type when it fixes them.
void makeStream(std::optional<rtp::Stream>& stream, std::uint8_t payloadType, std::uint32_t clockRate,
                const std::shared_ptr<rtp::RTPWriter>& track) {
  stream.emplace(payloadType, clockRate);
  stream->initialize();
  if (auto identity = track ? track->streamIdentity() : std::nullopt) stream->adopt(*identity);
}

rtmp::ListenerHooks ingestHooks(std::shared_ptr<rtp::RTPWriter> videoTrack, IngestOptions options,
                                std::shared_ptr<rtp::RTPWriter> audioTrack) {
  // Touched only on the listener's thread: created by onListening, then used
  // by one session at a time.
  auto videoStream = std::make_shared<std::optional<rtp::Stream>>();
  auto audioStream = std::make_shared<std::optional<rtp::Stream>>();
  if (!options.audio) audioTrack.reset();
  rtmp::ListenerHooks hooks;
  hooks.tls = options.tls;
  hooks.onTlsFailure = options.onTlsFailure;
  hooks.onListening = [videoStream, videoTrack, audioStream, audioTrack] {
    makeStream(*videoStream, h264::kPayloadType, h264::kClockRate, videoTrack);
    if (audioTrack) makeStream(*audioStream, audio::kOpusPayloadType, audio::kOpusClockRate, audioTrack);
  };
  std::shared_ptr<SessionObserver> observer = options.observer;
  if (!options.streamKey.empty()) {
    auto key = std::make_shared<const StreamKey>(options.streamKey);
    // Whoever reaches the port can be refused at will: the first refusal is
    // written, later ones counted and summarised. A publisher let in writes
    // the summary that is due.
    auto refusals = options.refusalWarnings
                        ? options.refusalWarnings
                        : std::make_shared<base::WarningLimiter>(std::make_shared<base::log::LineLogger>(),
                                                                 base::WarningLimiter::Options{.burst = 1});
    hooks.admitPublisher = [key, observer, refusals](const rtmp::StreamInfo& stream) {
      if (key->accepts(stream.streamName)) {
        refusals->tick();
        return true;
      }
      if (observer) observer->publisherRefused();
      // Neither the key nor the name tried is worth a line: both may be secrets.
      refusals->warn("Publisher refused: wrong stream key");
      return false;
    };
  }
  hooks.session = [videoStream, videoTrack = std::move(videoTrack), audioStream, audioTrack = std::move(audioTrack),
                   observer, sessionOptions = options.session, newJitterBuffer = std::move(options.newJitterBuffer),
                   onStart = std::move(options.onPublisherStart),
                   onEnd = std::move(options.onPublisherEnd)](rtmp::PacketReader& conn) {
    if (onStart) onStart();
    if (!audioTrack) {
      runPublisherSession(conn, **videoStream, videoTrack, sessionOptions, newJitterBuffer, nullptr, observer.get());
    } else {
      SessionSound sound{**audioStream, audioTrack};
      runPublisherSession(conn, **videoStream, videoTrack, sessionOptions, newJitterBuffer, &sound, observer.get());
    }
    if (onEnd) onEnd();
  };
  return hooks;
}

}  // namespace

std::unique_ptr<rtmp::RtmpListener> startIngest(rtmp::ListenSocket socket, const std::string& listenAddr,
                                                IngestOptions options, std::shared_ptr<rtp::RTPWriter> videoTrack,
                                                std::shared_ptr<rtp::RTPWriter> audioTrack) {
  return rtmp::startRtmpListener(std::move(socket), listenAddr,
                                 ingestHooks(std::move(videoTrack), std::move(options), std::move(audioTrack)));
}

bool IngestStarter::start(std::shared_ptr<rtp::RTPWriter> videoTrack, std::shared_ptr<rtp::RTPWriter> audioTrack) {
  std::lock_guard lock(mu_);
  if (!socket_) return false;
  auto listener = startIngest(std::move(socket_), listenAddr_, std::move(options_), std::move(videoTrack),
                              std::move(audioTrack));
  if (!listener->listening()) return false;
  // The listening socket is never closed and its thread serves publishers
  // until the process ends, so the handle is deliberately never destroyed:
  // stopping it would join that thread, and nobody is there to ask for it.
  [[maybe_unused]] rtmp::RtmpListener* forTheProcessLifetime = listener.release();
  return true;
}

}  // namespace ingest
