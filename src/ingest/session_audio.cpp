/*
 * Turns a session's audio packets into timed RTP packets appended to the caller's list. handle()
 * has the timeline settle a frame's time first, then sends AAC through the decoder and Opus
 * encoder, while Opus is checked and wrapped as it is. An AAC frame gives nothing until a usable
 * decoder config has come before it. Loss reports reach the encoder through expectedLoss_, which
 * the track's feedback handler writes and the encoder holds by address.
 */
#include "ingest/session_audio.h"

#include <algorithm>

#include "audio/opus_packet.h"
#include "audio/opus_rtp.h"
#include "base/log.h"
#include "rtmp/flv_tag.h"

namespace ingest {

SessionAudio::SessionAudio(rtp::Stream& stream, const audio::AacToOpusOptions& encoder, rtp::RTPWriter* track)
    : stream_(stream), encoder_(encoder), track_(encoder.inbandFec ? track : nullptr) {
  // Without FEC the encoder expects no loss, and the reports are not ours.
  if (track_ == nullptr) return;
  track_->setReceiverFeedbackHandler([loss = &expectedLoss_](const rtp::ReceiverFeedback& f) {
    if (f.fractionLost) loss->report(*f.fractionLost);
  });
}

SessionAudio::~SessionAudio() {
  // The handler holds a raw pointer to expectedLoss_, so it must be gone before the members are
  // destroyed.
  if (track_ != nullptr) track_->setReceiverFeedbackHandler({});
}

void SessionAudio::handle(const rtmp::MediaPacket& p, std::vector<AudioUnit>& out, base::TimePoint now) {
  switch (p.kind) {
    case rtmp::kAacDecoderConfig:
      return aacConfig(p);
    case rtmp::kAacFrame:
    case rtmp::kOpusFrame: {
      const auto at = timeline_.place(p.timeNs, now);
      if (!at) {
        warnOnce(warnedAhead_, "Audio runs ahead of real time: dropping frames more than 5 s ahead (later ones "
                               "in this session are dropped without a line)");
        return;
      }
      // A frame that is then skipped keeps its place all the same: the
      // stream goes on after it as it would have.
      rtmp::MediaPacket placed = p;
      placed.timeNs = *at;
      return p.kind == rtmp::kAacFrame ? aacFrame(placed, out) : opusFrame(placed, out);
    }
    case rtmp::kOtherAudio:
      // insert() reports true just for a name not seen before, which gives one line per format.
      if (namedFormats_.insert(rtmp::otherAudioName(p.data.span())).second)
        base::log::printf("Audio format %s is not forwarded", rtmp::otherAudioName(p.data.span()));
      return;
    default:
      return;
  }
}

// Each kind of trouble has its own flag, so one warning doesn't silence another.
void SessionAudio::warnOnce(bool& warned, const std::string& line) {
  if (warned) return;
  warned = true;
  base::log::println(line);
}

void SessionAudio::aacConfig(const rtmp::MediaPacket& p) {
  // Encoders repeat the config (GStreamer with every caps event); the same
  // one keeps the decoder and its timeline.
  if (aac_ && std::equal(aacConfig_.begin(), aacConfig_.end(), p.data.data(), p.data.data() + p.data.size()))
    return;
  auto made = audio::AacToOpus::create(p.data.span(), encoder_, &expectedLoss_);
  // Kept even when create() failed: a non-empty config tells aacFrame that the failure was already
  // logged. The same bytes are still tried again, as the check above also needs aac_.
  aacConfig_.assign(p.data.data(), p.data.data() + p.data.size());
  if (!made) {
    // Frames after this config no longer match the old decoder, so it goes too.
    aac_.reset();
    warnOnce(warnedAacConfig_, "AAC decoder config not usable, its audio is not forwarded: " +
                                   made.error().message());
    return;
  }
  aac_ = std::move(*made);
}

void SessionAudio::aacFrame(const rtmp::MediaPacket& p, std::vector<AudioUnit>& out) {
  if (!aac_) {
    if (aacConfig_.empty())
      warnOnce(warnedAacWithoutConfig_, "AAC frames before a decoder config are not forwarded");
    return;
  }
  frames_.clear();
  if (auto st = aac_->push(p.data.span(), p.timeNs, frames_); !st)
    warnOnce(warnedCorruptAac_,
             "Skipping a " + st.error().message() + " (later ones in this session are skipped without a line)");
  // Runs after a failed push as well, so whatever frames it did deliver are still sent.
  for (const auto& f : frames_) out.push_back({audio::opusRtpPacket(stream_, f), f.timeNs});
}

void SessionAudio::opusFrame(const rtmp::MediaPacket& p, std::vector<AudioUnit>& out) {
  if (p.data.size() > audio::kMaxOpusRtpPayload) {
    warnOnce(warnedOversizedOpus_, "Skipping an Opus packet of " + std::to_string(p.data.size()) +
                                       " bytes: one RTP packet carries at most " +
                                       std::to_string(audio::kMaxOpusRtpPayload) +
                                       " (20 ms frames always fit; later ones in this session are skipped "
                                       "without a line)");
    return;
  }
  // The sample count itself is unused; a frame that fails to parse is turned away before it
  // touches the shared stream.
  if (auto samples = audio::opusPacketSamples(p.data.span()); !samples) {
    warnOnce(warnedInvalidOpus_, "Skipping an invalid Opus frame (later ones in this session are skipped "
                                 "without a line)");
    return;
  }
  const audio::OpusFrame f{p.data, p.timeNs};
  out.push_back({audio::opusRtpPacket(stream_, f), f.timeNs});
}

}  // namespace ingest
