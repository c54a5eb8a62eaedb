#include "video/on_demand_key_frames.h"

#include <chrono>
#include <utility>

namespace video {

namespace {

// Counts the units its thread has finished, so the reader knows when the
// decoder has caught up with the feed.
template <typename Progress>
class ProgressTranscoder final : public Transcoder {
 public:
  ProgressTranscoder(std::unique_ptr<Transcoder> inner, Progress& progress)
      : inner_(std::move(inner)), progress_(progress) {}
  base::Status configure(std::span<const std::uint8_t> decoderConfig) override {
    return inner_->configure(decoderConfig);
  }
  base::Status transcode(const AccessUnit& au, bool keyFrameNow, std::vector<EncodedAccessUnit>& out) override {
    auto st = inner_->transcode(au, keyFrameNow, out);
    {
      std::lock_guard lock(progress_.mu);
      ++progress_.units;
    }
    progress_.done.notify_all();
    return st;
  }
  base::Status flush(std::vector<EncodedAccessUnit>& out) override { return inner_->flush(out); }
  void setTarget(const EncodeTarget& target) override { inner_->setTarget(target); }

 private:
  std::unique_ptr<Transcoder> inner_;
  Progress& progress_;
};

// A stretch ends at the encoder's next key frame and needs none of its own
// in between but the ones asked for.
TranscoderSettings stretchSettings() {
  TranscoderSettings settings;
  settings.keyFrameIntervalNs = 3600'000'000'000;
  return settings;
}

// The unit in hand is waited for at most this long: a few milliseconds of
// decoding, unless the machine is starved.
constexpr auto kInHandWait = std::chrono::milliseconds(200);

}  // namespace

OnDemandKeyFrames::OnDemandKeyFrames(Reencoder::Sink sink, OnDemandOptions options)
    : sink_(std::move(sink)),
      options_(std::move(options)),
      requests_(options_.minIntervalNs, options_.nowNs),
      kept_(options_.maxKeptBytes, options_.maxKeptUnits) {}

OnDemandKeyFrames::~OnDemandKeyFrames() { stop(); }

void OnDemandKeyFrames::configure(base::SharedBytes decoderConfig) {
  decoderConfig_ = decoderConfig;
  if (decoder_) decoder_->configure(std::move(decoderConfig));
}

void OnDemandKeyFrames::fail(base::Error error) {
  if (!off_) failure_ = std::move(error);
  off_ = true;
}

std::optional<base::Error> OnDemandKeyFrames::takeFailure() { return std::exchange(failure_, std::nullopt); }

void OnDemandKeyFrames::startDecoder() {
  auto transcoder = options_.newTranscoder ? options_.newTranscoder() : newH264Transcoder(stretchSettings());
  if (!transcoder) {
    fail(transcoder.error());
    return;
  }
  pushed_ = 0;
  {
    std::lock_guard lock(progress_.mu);
    progress_.units = 0;
  }
  ReencoderOptions reencoder;
  reencoder.maxLagNs = options_.maxLagNs;
  reencoder.maxQueued += options_.maxKeptUnits;  // the kept units go in at once
  decoder_.reset(new Reencoder(std::make_unique<ProgressTranscoder<Progress>>(std::move(*transcoder), progress_),
                               sink_, {}, reencoder));
  if (!decoderConfig_.empty()) decoder_->configure(decoderConfig_);
  decoder_->setTarget(hold_.value_or(EncodeTarget{}));
}

void OnDemandKeyFrames::feed(const AccessUnit& au, bool decodeOnly) {
  AccessUnit unit = au;
  unit.decodeOnly = decodeOnly;
  decoder_->push(std::move(unit));
  ++pushed_;
}

bool OnDemandKeyFrames::caughtUp() {
  std::unique_lock lock(progress_.mu);
  if (pushed_ > progress_.units + 1) return false;
  return progress_.done.wait_for(lock, kInHandWait, [&] { return progress_.units == pushed_; });
}

bool OnDemandKeyFrames::healthy() const { return decoder_->running() && decoder_->droppedUnits() == 0; }

void OnDemandKeyFrames::dropDecoder() {
  if (!decoder_) return;
  decoder_->stop();
  if (auto failure = decoder_->failure()) fail(*failure);
  decoder_.reset();
}

void OnDemandKeyFrames::endStretch() {
  decoder_->finish();
  if (auto failure = decoder_->failure()) fail(*failure);
  decoder_.reset();
  stretch_ = false;
}

bool OnDemandKeyFrames::take(const AccessUnit& au) {
  if (au.ptsNs != au.dtsNs) off_ = true;  // reorders: see the header
  if (au.keyFrame) {
    if (stretch_ && holding() && healthy()) {
      // Held: the encoder's key frame is one of the stretch's too (the
      // transcoder encodes a source's key frame as one), so the viewers' key
      // frames keep the encoder's cadence. Not through requestKeyFrame: that
      // lands on whichever unit the thread takes next, earlier than this one
      // while it is behind.
      requests_.answered();
      feed(au, false);
      return true;
    }
    if (stretch_) {
      endStretch();
    } else if (!options_.warmDecoder || off_) {
      dropDecoder();  // this key frame answers what it was started for
    } else if (decoder_ && !healthy()) {
      dropDecoder();  // fell behind: starts again here
    }
    requests_.answered();
    if (off_) return false;
    if (options_.warmDecoder) {
      if (!decoder_) startDecoder();
      if (decoder_) feed(au, true);
    } else {
      kept_.add(au);
    }
    return false;
  }

  if (stretch_) {
    // A decoder that failed or fell behind from here sends nothing up to the
    // next key frame: the pictures it sent refer to its own, not the encoder's.
    if (requests_.due()) {
      decoder_->requestKeyFrame();
      requests_.made();
    }
    feed(au, false);
    return true;
  }
  if (off_) return false;

  // The decoder starts at once on a request or a hold (the interval only
  // holds back the switch, and a hold is not held back by it), or without
  // either once the kept units would take long to decode.
  const bool waiting = requests_.waiting();
  if (!decoder_ && kept_.complete() &&
      (holding() || waiting || au.dtsNs - kept_.startNs() >= options_.warmAfterNs)) {
    startDecoder();
    if (decoder_) {
      for (const auto& kept : kept_.take()) feed(kept, true);
    }
  }
  if (decoder_ && !healthy()) dropDecoder();  // the request waits for the encoder's key frame
  if (!decoder_) {
    if (!options_.warmDecoder) kept_.add(au);
    return false;
  }
  if ((holding() || requests_.due()) && caughtUp()) {
    stretch_ = true;
    requests_.made();
    decoder_->requestKeyFrame();
    feed(au, false);
    return true;
  }
  feed(au, true);
  return false;
}

void OnDemandKeyFrames::hold(std::optional<EncodeTarget> target) {
  hold_ = off_ ? std::nullopt : target;
  // A decoder started later gets it from startDecoder; released, the
  // stretch keeps its target up to its end.
  if (hold_ && decoder_) decoder_->setTarget(*hold_);
}

bool OnDemandKeyFrames::holding() const { return hold_.has_value() && !off_; }

void OnDemandKeyFrames::finish() {
  if (stretch_) {
    endStretch();
  } else {
    dropDecoder();
  }
  off_ = true;
}

void OnDemandKeyFrames::stop() {
  if (decoder_) decoder_->stop();
}

}  // namespace video
