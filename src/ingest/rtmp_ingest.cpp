#include "ingest/rtmp_ingest.h"

#include <arpa/inet.h>

#include <optional>

#include "audio/opus_rtp.h"
#include "base/log.h"
#include "base/warning_limiter.h"
#include "ingest/stream_key.h"
#include "rtmp/listen_address.h"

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
  hooks.onListening = [videoStream, videoTrack, audioStream, audioTrack] {
    makeStream(*videoStream, h264::kPayloadType, h264::kClockRate, videoTrack);
    if (audioTrack) makeStream(*audioStream, audio::kOpusPayloadType, audio::kOpusClockRate, audioTrack);
  };
  auto counters = options.counters ? options.counters : std::make_shared<metrics::Counters>();
  if (!options.streamKey.empty()) {
    auto key = std::make_shared<const StreamKey>(options.streamKey);
    // Whoever reaches the port can be refused at will: the first refusal is
    // written, later ones counted and summarised. A publisher let in writes
    // the summary that is due.
    auto refusals = std::make_shared<base::WarningLimiter>(std::make_shared<base::log::LineLogger>(),
                                                           base::WarningLimiter::Options{.burst = 1});
    hooks.admitPublisher = [key, counters, refusals](const rtmp::StreamInfo& stream) {
      if (key->accepts(stream.streamName)) {
        refusals->tick();
        return true;
      }
      metrics::Counters::add(counters->publishersRefused);
      // Neither the key nor the name tried is worth a line: both may be secrets.
      refusals->Warn("Publisher refused: wrong stream key");
      return false;
    };
  }
  hooks.session = [videoStream, videoTrack = std::move(videoTrack), audioStream, audioTrack = std::move(audioTrack),
                   counters, sessionOptions = options.session, newJitterBuffer = std::move(options.newJitterBuffer),
                   onStart = std::move(options.onPublisherStart),
                   onEnd = std::move(options.onPublisherEnd)](rtmp::PacketReader& conn) {
    if (onStart) onStart();
    if (!audioTrack) {
      runPublisherSession(conn, **videoStream, videoTrack, sessionOptions, newJitterBuffer, nullptr, counters.get());
    } else {
      SessionSound sound{**audioStream, audioTrack};
      runPublisherSession(conn, **videoStream, videoTrack, sessionOptions, newJitterBuffer, &sound, counters.get());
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

bool listensOnLoopbackOnly(const std::string& listenAddr) {
  auto hp = rtmp::listenHostPort(listenAddr);
  if (!hp) return false;
  if (hp->host == "localhost") return true;
  in_addr v4{};
  if (::inet_pton(AF_INET, hp->host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (::inet_pton(AF_INET6, hp->host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;  // a name other than localhost may resolve to anything
}

}  // namespace ingest
