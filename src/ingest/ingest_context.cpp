#include "ingest/ingest_context.h"

#include "audio/opus_rtp.h"
#include "base/log.h"
#include "h264/rtp_packetizer.h"
#include "ingest/rtmp_ingest.h"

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

// Whoever reaches a port can be refused at will: the first refusal of each
// kind is written, later ones counted and summarised.
std::shared_ptr<base::WarningLimiter> refusalLimiter(const IngestOptions& options) {
  if (options.refusalWarnings) return options.refusalWarnings;
  return std::make_shared<base::WarningLimiter>(std::make_shared<base::log::LineLogger>(),
                                                base::WarningLimiter::Options{.burst = 1});
}

}  // namespace

IngestContext::IngestContext(const IngestOptions& options, std::shared_ptr<rtp::RTPWriter> videoTrack,
                             std::shared_ptr<rtp::RTPWriter> audioTrack)
    : sessionOptions_(options.session),
      newJitterBuffer_(options.newJitterBuffer),
      key_(options.streamKey),
      refusals_(refusalLimiter(options)),
      observer_(options.observer),
      onStart_(options.onPublisherStart),
      onEnd_(options.onPublisherEnd),
      videoTrack_(std::move(videoTrack)),
      audioTrack_(options.audio ? std::move(audioTrack) : nullptr),
      layerTracks_(options.simulcastLayers),
      layerStreams_(layerTracks_.size()) {
  makeStream(videoStream_, h264::kPayloadType, h264::kClockRate, videoTrack_);
  for (std::size_t i = 0; i < layerTracks_.size(); ++i)
    makeStream(layerStreams_[i], h264::kPayloadType, h264::kClockRate, layerTracks_[i]);
  if (audioTrack_) makeStream(audioStream_, audio::kOpusPayloadType, audio::kOpusClockRate, audioTrack_);
}

bool IngestContext::admits(std::string_view key) {
  if (key_.accepts(key)) {
    refusals_->tick();  // a publisher let in writes the summary that is due
    return true;
  }
  if (observer_) observer_->publisherRefused();
  // Neither the key nor the name tried is worth a line: both may be secrets.
  refusals_->warn(kWrongKeyLine);
  return false;
}

void IngestContext::refused(std::string_view line) { refusals_->warn(line); }

void IngestContext::refused(std::string_view format, const std::string& why) { refusals_->warn(format, why); }

void IngestContext::serve(rtmp::PacketReader& conn) {
  if (serving_.exchange(true, std::memory_order_acq_rel)) {
    refused(kBusyLine);
    return;
  }
  if (onStart_) onStart_();
  std::vector<SessionLayer> layers;
  for (std::size_t i = 0; i < layerTracks_.size(); ++i) layers.push_back({*layerStreams_[i], layerTracks_[i]});
  if (!audioTrack_) {
    runPublisherSession(conn, *videoStream_, videoTrack_, sessionOptions_, newJitterBuffer_, nullptr, observer_.get(),
                        layers);
  } else {
    SessionSound sound{*audioStream_, audioTrack_};
    runPublisherSession(conn, *videoStream_, videoTrack_, sessionOptions_, newJitterBuffer_, &sound, observer_.get(),
                        layers);
  }
  if (onEnd_) onEnd_();
  serving_.store(false, std::memory_order_release);
}

}  // namespace ingest
