/*
 * Joins an SRT listener to a shared IngestContext. Each hook is a small lambda that passes a
 * question, a refusal or a session on to the context, which keeps the state and does the work. The
 * hooks must be filled in before the listener starts, since they are moved into it.
 */
#include "ingest/srt_ingest.h"

#include "ingest/ingest_context.h"

namespace ingest {

std::unique_ptr<srtserver::SrtListener> startSrtIngest(srtserver::SrtSocket socket, const std::string& listenAddr,
                                                       std::shared_ptr<IngestContext> context) {
  // The hooks capture the shared_ptr by value, so the context lives as long as they do.
  srtserver::SrtHooks hooks;
  // Left unset when no key is required.
  if (context->keyRequired()) hooks.acceptsKey = [context](std::string_view key) { return context->admits(key); };
  hooks.busy = [context] { return context->busy(); };
  hooks.onRefused = [context](srtserver::Refusal why) {
    switch (why) {
      case srtserver::Refusal::WrongKey: return;  // told by admits()
      case srtserver::Refusal::Busy: return context->refused(kBusyLine);
      case srtserver::Refusal::NotPublishing: return context->refused(kSrtNotPublishingLine);
      case srtserver::Refusal::WrongPassphrase: return context->refused(kSrtWrongPassphraseLine);
      case srtserver::Refusal::NoPassphrase: return context->refused(kSrtNoPassphraseLine);
    }
  };
  // One kind for the limiter whatever the reason.
  hooks.onDropped = [context](const std::string& why) { context->refused("SRT publisher dropped: %s", why); };
  hooks.session = [context](rtmp::PacketReader& conn) { context->serve(conn); };
  return srtserver::startSrtListener(std::move(socket), listenAddr, std::move(hooks));
}

}  // namespace ingest
