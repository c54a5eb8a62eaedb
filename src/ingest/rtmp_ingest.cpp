#include "ingest/rtmp_ingest.h"

#include "ingest/ingest_context.h"

namespace ingest {

namespace {

rtmp::ListenerHooks ingestHooks(const IngestOptions& options, std::shared_ptr<IngestContext> context) {
  rtmp::ListenerHooks hooks;
  hooks.tls = options.tls;
  hooks.onTlsFailure = options.onTlsFailure;
  if (context->keyRequired())
    hooks.admitPublisher = [context](const rtmp::StreamInfo& stream) { return context->admits(stream.streamName); };
  hooks.session = [context](rtmp::PacketReader& conn) { context->serve(conn); };
  return hooks;
}

}  // namespace

std::unique_ptr<rtmp::RtmpListener> startIngest(rtmp::ListenSocket socket, const std::string& listenAddr,
                                                IngestOptions options, std::shared_ptr<rtp::RTPWriter> videoTrack,
                                                std::shared_ptr<rtp::RTPWriter> audioTrack) {
  auto context = std::make_shared<IngestContext>(options, std::move(videoTrack), std::move(audioTrack));
  return startIngest(std::move(socket), listenAddr, options, std::move(context));
}

std::unique_ptr<rtmp::RtmpListener> startIngest(rtmp::ListenSocket socket, const std::string& listenAddr,
                                                const IngestOptions& options, std::shared_ptr<IngestContext> context) {
  return rtmp::startRtmpListener(std::move(socket), listenAddr, ingestHooks(options, std::move(context)));
}

}  // namespace ingest
