#include "ingest/publisher_session.h"

#include <fmt/format.h>

#include <atomic>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/log.h"
#include "ingest/bandwidth_follower.h"
#include "ingest/coded_config.h"
#include "ingest/counting_writer.h"
#include "ingest/feed_examiner.h"
#include "ingest/session_audio.h"
#include "ingest/unit_positions.h"
#include "h264/avcc.h"
#include "h264/decoder_config.h"
#include "h264/param_set_cache.h"
#include "h264/sps.h"
#include "video/layer_encoder.h"
#include "video/reencode_decision.h"
#include "video/reencoder.h"

namespace ingest {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;
constexpr std::size_t kMiB = 1024 * 1024;

enum class Outcome { Continue, End };

const char* const kAvoidReencoding =
    "to avoid it, turn B-frames off at the encoder (x264 bframes=0, OBS \"B-frames\" 0, ffmpeg -bf 0)";

class PublisherSession {
 public:
  PublisherSession(rtp::Stream& videoStream, MediaJitterBuffer& buffer, rtp::RTPWriter& videoTrack,
                   SessionSound* sound, const SessionOptions& options, SessionObserver* observer,
                   std::span<const SessionLayer> layers)
      : videoStream_(videoStream),
        buffer_(buffer),
        videoTrack_(videoTrack),
        // Re-encoding takes care of B-frames unless it is turned off; then the
        // user is told how to turn them off at the encoder.
        examiner_(FeedExaminer::Options{options.videoReencode == video::ReencodeMode::Never}),
        decision_(options.videoReencode, transcoding_.maxPixels),
        codedDecision_(options.videoReencode, transcoding_.maxPixels, video::Forwarding::Impossible),
        mode_(options.videoReencode),
        follower_(options.bandwidth, options.videoReencode != video::ReencodeMode::Never),
        observer_(observer) {
    if (options.videoReencode != video::ReencodeMode::Never) {
      for (std::size_t i = 0; i < layers.size() && i < kLayerTracks; ++i) {
        layers_.push_back({&layers[i].stream, layers[i].track});
        layers[i].track->setKeyFrameRequestHandler([this, i] { requestLayerKeyFrame(i); });
        // An SFU's REMB may name any of the layers' SSRCs (Janus: the lowest
        // layer's); their losses are of other rates than the top layer's.
        layers[i].track->setReceiverFeedbackHandler([f = &follower_](const rtp::ReceiverFeedback& r) {
          if (r.rembBps) f->feedback({r.rembBps, std::nullopt});
        });
      }
    }
    if (sound) {
      audio_.emplace(sound->stream, options.audioEncoder, sound->track.get());
      positions_.emplace(std::chrono::nanoseconds(options.delay).count());
    }
    // The top layer of simulcast is the encoder's stream untouched: a viewer
    // that lost it is given a lower layer until the encoder's key frame.
    if (options.videoReencode == video::ReencodeMode::Auto && layers_.empty()) {
      onDemand_ = std::make_unique<video::OnDemandKeyFrames>(
          [this](video::EncodedAccessUnit&& au) { return sendEncoded(std::move(au)); }, options.keyFrames);
      videoTrack_.setKeyFrameRequestHandler([o = onDemand_.get()] { o->requestKeyFrame(); });
    }
    videoTrack_.setReceiverFeedbackHandler([f = &follower_](const rtp::ReceiverFeedback& r) { f->feedback(r); });
  }
  PublisherSession(const PublisherSession&) = delete;
  PublisherSession& operator=(const PublisherSession&) = delete;

  // At the end of the stream the re-encoder hands on what it still holds
  // (a burst the encoder flushed as it stopped), as the forwarded path
  // would; then the buffer is closed. Idempotent; the session ends with it.
  void finish() {
    videoTrack_.setReceiverFeedbackHandler({});
    examiner_.end();  // what the feed turned out to be, if not said yet
    endOnDemand();
    endLayers(true);
    if (reencoder_) {
      videoTrack_.setKeyFrameRequestHandler({});
      reencoder_->finish();
      reencoder_.reset();
    }
    buffer_.close();
  }
  // Ends without the drain: the re-encoder's thread may be waiting on the
  // jitter buffer, so that is closed first.
  ~PublisherSession() {
    videoTrack_.setReceiverFeedbackHandler({});
    endLayers(false);
    if (onDemand_) {
      videoTrack_.setKeyFrameRequestHandler({});
      onDemand_->stop();
      buffer_.close();
      onDemand_.reset();
    }
    if (reencoder_) {
      videoTrack_.setKeyFrameRequestHandler({});
      reencoder_->stop();
      buffer_.close();
      reencoder_.reset();
    }
    buffer_.close();
  }

  // What the jitter task has dropped and not yet counted, and its depth.
  void countDrops() {
    if (observer_ == nullptr) return;
    const std::uint64_t dropped = buffer_.gauges().dropped.load(std::memory_order_relaxed);
    observer_->jitterBuffer(dropped - droppedCounted_, buffer_.gauges().heldSpanMs.load(std::memory_order_relaxed));
    droppedCounted_ = dropped;
  }

  Outcome handle(const rtmp::MediaPacket& p) {
    switch (p.kind) {
      case rtmp::kH264AccessUnit:
        return accessUnit(p);
      case rtmp::kH264DecoderConfig:
        if (auto st = h264::updateFromDecoderConfig(p.data.span(), cache_); !st) {
          base::log::println("Failed to decode decoder-config:", st.error());
          return Outcome::End;
        }
        decoderConfig_ = p.data;
        if (reencoder_) reencoder_->configure(p.data);
        if (onDemand_) onDemand_->configure(p.data);
        if (startLayers(video::SourceCodec::H264)) layerEncoder_->configure(p.data);
        examiner_.decoderConfig(cache_.sps);
        notePictureSize();
        return Outcome::Continue;
      case rtmp::kHevcDecoderConfig:
      case rtmp::kAv1DecoderConfig:
        return codedConfig(p);
      case rtmp::kHevcFrame:
      case rtmp::kAv1Frame:
        return codedFrame(p);
      case rtmp::kOtherVideo:
        examiner_.otherVideo(p);
        return Outcome::Continue;
      case rtmp::kAacDecoderConfig:
      case rtmp::kAacFrame:
      case rtmp::kOpusFrame:
      case rtmp::kOtherAudio:
        return audio_ ? audioPacket(p) : Outcome::Continue;  // sound off: read and dropped
      default:
        return Outcome::Continue;  // metadata: read and dropped
    }
  }

 private:
  Outcome accessUnit(const rtmp::MediaPacket& p) {
    auto units = h264::splitAvcc(p.data);
    if (!units) {
      base::log::println("Failed to decode packet:", units.error());
      return Outcome::End;
    }
    examiner_.accessUnit(p, *units);
    if (audio_) audio_->video(p.timeNs);
    if (startLayers(video::SourceCodec::H264)) layerEncoder_->push(inputUnit(p));
    countAccessUnit(p);
    countDrops();
    // Before the unit goes anywhere: a switch back to the encoder's stream
    // happens at this very key frame.
    followBandwidth(p);
    if (!reencodingFailed_) {
      const auto step = decision_.next(p.keyFrame, p.compositionOffsetNs, picture_);
      if (step.switched != video::SwitchReason::None) {
        // The re-encoder answers picture-loss requests from here; a picture
        // too large to re-encode gets no key frames on request either.
        endOnDemand();
        switchRoute(step.switched);
      }
      if (step.route == video::Route::Reencode && reencoder_) {
        if (reencoder_->running()) {
          reencoder_->push({p.data, p.timeNs, p.timeNs + p.compositionOffsetNs, p.keyFrame});
          return Outcome::Continue;
        }
        if (!stopReencoding()) return Outcome::End;
      }
    }
    if (topPaused_) return Outcome::Continue;
    if (onDemand_ && takenOnDemand(p)) return Outcome::Continue;
    if (p.keyFrame) *units = h264::withParameterSets(std::move(*units), cache_);
    // A failed push means the jitter task has ended on a write error, which
    // it has logged; the session ends instead of waiting for a reader.
    return push(*units, p.timeNs, p.keyFrame) ? Outcome::Continue : Outcome::End;
  }

  // HEVC and AV1 only go through the re-encoder (the meeting is offered
  // H.264); under never they are refused. A codec's sequence end needs
  // nothing: the decoder takes the next record at the key frame after it.
  Outcome codedConfig(const rtmp::MediaPacket& p) {
    if (mode_ == video::ReencodeMode::Never) {
      examiner_.otherVideo(p);
      return Outcome::Continue;
    }
    auto format = readCodedConfig(p);
    if (!format) {
      base::log::println("Failed to decode decoder-config:", format.error());
      return Outcome::End;
    }
    sourceCodec_ = codedCodec(p);
    decoderConfig_ = p.data;
    if (reencoder_) reencoder_->configure(p.data);
    if (startLayers(sourceCodec_)) layerEncoder_->configure(p.data);
    examiner_.videoFormat(*format);
    picture_ = {format->width, format->height};
    if (observer_ != nullptr && format->width > 0) observer_->pictureSize(format->width, format->height);
    return Outcome::Continue;
  }

  Outcome codedFrame(const rtmp::MediaPacket& p) {
    if (mode_ == video::ReencodeMode::Never) {
      examiner_.otherVideo(p);
      return Outcome::Continue;
    }
    sourceCodec_ = codedCodec(p);
    examiner_.codedFrame(p);
    if (audio_) audio_->video(p.timeNs);
    if (startLayers(sourceCodec_)) layerEncoder_->push(inputUnit(p));
    countAccessUnit(p);
    countDrops();
    followBandwidth(p);
    if (reencodingFailed_) return Outcome::Continue;
    const auto step = codedDecision_.next(p.keyFrame, p.compositionOffsetNs, picture_);
    if (step.switched != video::SwitchReason::None) {
      endOnDemand();  // nothing is forwarded; the re-encoder answers picture-loss requests
      switchRoute(step.switched);
    }
    if (step.route != video::Route::Reencode || !reencoder_) return Outcome::Continue;  // nothing shown
    if (reencoder_->running()) {
      reencoder_->push({p.data, p.timeNs, p.timeNs + p.compositionOffsetNs, p.keyFrame});
      return Outcome::Continue;
    }
    return stopReencoding() ? Outcome::Continue : Outcome::End;
  }

  // What the session does when it cannot re-encode the feed.
  std::string notReencoded() const {
    if (sourceCodec_ == video::SourceCodec::H264) return "forwarding the feed as it is";
    return fmt::format("the meeting gets no picture ({} cannot be forwarded: the meeting's offer is H.264)",
                       video::sourceCodecName(sourceCodec_));
  }

  // Into a stretch of units re-encoded for a key frame on request (true), or
  // forwarded as it came (false). At the encoder's key frame that ends a
  // stretch the whole stretch has been pushed by then, so the key frame,
  // with the encoder's parameter sets, follows it.
  bool takenOnDemand(const rtmp::MediaPacket& p) {
    const bool taken = onDemand_->take({p.data, p.timeNs, p.timeNs + p.compositionOffsetNs, p.keyFrame});
    if (auto failure = onDemand_->takeFailure()) {
      base::log::printf("Video: cannot make key frames on request: %s; picture-loss requests wait for the "
                        "encoder's key frames",
                        failure->message());
    }
    countOnDemand();
    return taken;
  }

  static video::AccessUnit inputUnit(const rtmp::MediaPacket& p) {
    return {p.data, p.timeNs, p.timeNs + p.compositionOffsetNs, p.keyFrame};
  }

  // The lower layers' encoder for `codec`, made on first use (again when the
  // feed changes codec); false without layers or when it cannot be made,
  // which is said once: the top layer still goes out.
  bool startLayers(video::SourceCodec codec) {
    if (layers_.empty() || layersFailed_) return false;
    std::lock_guard lock(layersMu_);
    if (layerEncoder_ && layerCodec_ == codec) {
      if (layerEncoder_->running()) return true;
      const auto failure = layerEncoder_->failure();
      if (!failure) return false;  // the buffer takes no more: the session is ending
      base::log::printf("Simulcast: making the lower layers failed (%s): sending the feed's own layer alone",
                        failure->message());
      layersFailed_ = true;
      return false;
    }
    if (layerEncoder_) {
      layerEncoder_->stop();
      layerEncoder_.reset();
    }
    auto made = video::LayerEncoder::create(
        codec, [this](video::EncodedAccessUnit&& au) { return sendLayer(std::move(au)); },
        [](const video::DropStart& why) {
          base::log::printf("Simulcast: the lower layers fell %d ms behind the feed: dropping frames up to the next "
                            "key frame (this machine does not encode them in real time)",
                            why.lagNs / kNsPerMs);
        });
    if (!made) {
      base::log::printf("Simulcast: the lower layers cannot be made (%s): sending the feed's own layer alone",
                        made.error().message());
      layersFailed_ = true;
      return false;
    }
    layerEncoder_ = std::move(*made);
    layerCodec_ = codec;
    if (!decoderConfig_.empty() && codec == sourceCodec_) layerEncoder_->configure(decoderConfig_);
    return true;
  }

  void requestLayerKeyFrame(std::size_t layer) {
    std::lock_guard lock(layersMu_);
    if (layerEncoder_) layerEncoder_->requestKeyFrame(layer);
  }

  // At the end of the stream the layers' pictures still waiting are encoded
  // and handed on (`drain`), or dropped; either way before the buffer closes.
  void endLayers(bool drain) {
    // Viewers' requests still reach the encoder while it drains; only this
    // thread changes layerEncoder_, so it is read here without the lock.
    if (layerEncoder_ && drain) {
      layerEncoder_->finish();
    } else if (layerEncoder_) {
      layerEncoder_->stop();
      buffer_.close();  // its thread may be waiting to push
    }
    for (const auto& layer : layers_) {
      layer.track->setKeyFrameRequestHandler({});
      layer.track->setReceiverFeedbackHandler({});
    }
    std::lock_guard lock(layersMu_);
    layerEncoder_.reset();
  }

  // On the layer encoder's thread: each layer packetized and stamped on its
  // own stream, placed on the video's media clock by presentation time.
  bool sendLayer(video::EncodedAccessUnit&& au) {
    const auto index = static_cast<std::size_t>(au.layer);
    if (index >= layers_.size()) return true;
    MediaUnit unit = packetized(au.units, *layers_[index].stream, au.ptsNs, au.keyFrame);
    if (unit.packets.empty()) return true;
    unit.track = kFirstLayerTrack + index;
    unit.clock = place(rtp::rtpTimestamp(au.ptsNs, kMediaClockRate, videoStream_.initialTimestamp()));
    return buffer_.push(std::move(unit));
  }

  void endOnDemand() {
    if (!onDemand_) return;
    videoTrack_.setKeyFrameRequestHandler({});
    onDemand_->finish();
    countOnDemand();
    onDemand_.reset();
  }

  void countOnDemand() {
    if (observer_ == nullptr) return;
    const std::uint64_t made = onDemand_->made();
    const std::uint64_t coalesced = onDemand_->coalesced();
    if (made == madeCounted_ && coalesced == coalescedCounted_) return;
    observer_->keyFramesOnRequest(made - madeCounted_, coalesced - coalescedCounted_);
    madeCounted_ = made;
    coalescedCounted_ = coalesced;
  }

  // The feed as it comes in, whether forwarded or re-encoded.
  void countAccessUnit(const rtmp::MediaPacket& p) {
    if (observer_ == nullptr) return;
    std::optional<std::int64_t> keyFrameIntervalMs;
    if (p.keyFrame && lastKeyFrameNs_) keyFrameIntervalMs = (p.timeNs - *lastKeyFrameNs_) / kNsPerMs;
    if (p.keyFrame) lastKeyFrameNs_ = p.timeNs;
    observer_->accessUnit(p.data.size(), p.keyFrame, keyFrameIntervalMs);
  }

  void notePictureSize() {
    picture_ = {};
    if (cache_.sps.size() == 0) return;
    auto sps = h264::parseSps(cache_.sps.span());
    if (!sps) return;
    picture_ = {sps->width, sps->height};
    if (observer_ != nullptr) observer_->pictureSize(sps->width, sps->height);
  }

  // One access unit into the jitter buffer as one item of packetsCh. The
  // packetizer cannot fail, so there is no "error while encoding" path.
  bool push(std::span<const base::SharedBytes> units, std::int64_t timeNs, bool keyFrame) {
    MediaUnit unit = packetized(units, videoStream_, timeNs, keyFrame);
    if (unit.packets.empty()) return true;  // splitting yields at least one NAL unit
    std::uint64_t bytes = 0;
    for (const auto& packet : unit.packets) bytes += packet.payload.size();
    sentBytes_.fetch_add(bytes, std::memory_order_relaxed);
    unit.clock = place(unit.packets.front().timestamp);
    return buffer_.push(std::move(unit));
  }

  // One access unit's packets, stamped on `stream`, the first marked when
  // it starts a key frame; none when there is nothing to send.
  MediaUnit packetized(std::span<const base::SharedBytes> units, rtp::Stream& stream, std::int64_t timeNs,
                       bool keyFrame) const {
    MediaUnit unit;
    packetizer_.packetizeInto(units, unit.packets);
    if (unit.packets.empty()) return unit;
    unit.packets.front().keyFrameStart = keyFrame;
    stream.stamp(unit.packets, timeNs);
    return unit;
  }

  // Each Opus packet a unit of its own, on the video's media clock (its
  // time in 90 kHz ticks from the video stream's initial timestamp), so one
  // rule paces both tracks from the publisher's one clock.
  Outcome audioPacket(const rtmp::MediaPacket& p) {
    audioUnits_.clear();
    audio_->handle(p, audioUnits_);
    for (auto& a : audioUnits_) {
      MediaUnit unit;
      unit.track = kAudioTrack;
      unit.clock = place(rtp::rtpTimestamp(a.timeNs, kMediaClockRate, videoStream_.initialTimestamp()));
      unit.packets.push_back(std::move(a.packet));
      if (!buffer_.push(std::move(unit))) return Outcome::End;
    }
    return Outcome::Continue;
  }

  // With sound on, units of both tracks are placed (unit_positions.h); the
  // re-encoder's thread places video while this one places audio.
  std::uint32_t place(std::uint32_t clock) {
    if (!positions_) return clock;
    std::lock_guard lock(positionsMu_);
    return positions_->place(clock);
  }

  void switchRoute(video::SwitchReason reason) {
    reencodeMode_ = reason == video::SwitchReason::Always            ? VideoMode::ReencodeAlways
                    : reason == video::SwitchReason::CodecNotOffered ? VideoMode::ReencodeCodec
                                                                     : VideoMode::ReencodeBFrames;
    switch (reason) {
      case video::SwitchReason::BFramesAtStart:
        base::log::printf("Video: the feed has B-frames, which browsers' WebRTC decoders cannot play: "
                          "re-encoding it (--video-reencode auto), which costs CPU time and adds "
                          "latency; %s", kAvoidReencoding);
        break;
      case video::SwitchReason::BFramesMidSession:
        base::log::printf("Video: B-frames appeared in the feed, which browsers' WebRTC decoders cannot "
                          "play: re-encoding it from this key frame on (--video-reencode auto), which "
                          "costs CPU time and adds latency; %s", kAvoidReencoding);
        break;
      case video::SwitchReason::Always:
        base::log::println("Video: re-encoding the feed (--video-reencode always)");
        break;
      case video::SwitchReason::CodecNotOffered:
        base::log::printf("Video: the feed is %s, which the meeting's offer does not carry (it offers H.264): "
                          "re-encoding it to H.264 (--video-reencode %s), which costs CPU time and adds latency; "
                          "to avoid it, set the encoder to H.264 (OBS \"Video Encoder\" x264, ffmpeg -c:v libx264)",
                          video::sourceCodecName(sourceCodec_), video::reencodeModeName(mode_));
        break;
      case video::SwitchReason::PictureTooLarge:
        base::log::printf("Video: the feed's pictures are %dx%d, more than the re-encoder takes (%d pixels): %s",
                          picture_.width, picture_.height, transcoding_.maxPixels, notReencoded());
        return;
      case video::SwitchReason::PictureGrewTooLarge:
        base::log::printf("Video: the feed's pictures grew to %dx%d, more than the re-encoder takes (%d pixels): "
                          "no longer re-encoding, %s from this key frame on",
                          picture_.width, picture_.height, transcoding_.maxPixels, notReencoded());
        if (reencoder_) {
          // The pictures before this key frame are handed on, as at the end of a stream.
          videoTrack_.setKeyFrameRequestHandler({});
          reencoder_->finish();
          reencoder_.reset();
        }
        return;
      case video::SwitchReason::None:
        return;
    }
    auto transcoder = video::newTranscoder(sourceCodec_, transcoding_);
    if (!transcoder) {
      base::log::printf("Video re-encoding not possible: %s; %s", transcoder.error().message(), notReencoded());
      reencodingFailed_ = true;
      return;
    }
    reencoder_ = std::make_unique<video::Reencoder>(
        std::move(*transcoder), [this](video::EncodedAccessUnit&& au) { return sendEncoded(std::move(au)); },
        [](const video::DropStart& why) {
          if (why.cause == video::DropStart::Cause::TooManyBytes) {
            base::log::printf("Video re-encoder holds %d MiB of the feed waiting: dropping frames up to the next "
                              "key frame (the feed comes faster than this machine encodes it)",
                              (why.heldBytes + kMiB - 1) / kMiB);
            return;
          }
          base::log::printf("Video re-encoder fell %d ms behind the feed: dropping frames up to the next key "
                            "frame (this machine does not encode the feed in real time)",
                            why.lagNs / kNsPerMs);
        });
    if (!decoderConfig_.empty()) reencoder_->configure(decoderConfig_);
    if (follower_.narrow()) reencoder_->setTarget(follower_.target());
    // Receivers that lost the picture get a key frame at once.
    videoTrack_.setKeyFrameRequestHandler([r = reencoder_.get()] { r->requestKeyFrame(); });
  }

  // The re-encoder's thread has ended: on a transcoder error the feed is
  // forwarded as it is from here on (true); if the jitter buffer stopped
  // taking packets the session ends (false).
  bool stopReencoding() {
    auto failure = reencoder_->failure();
    videoTrack_.setKeyFrameRequestHandler({});
    reencoder_.reset();
    if (!failure) return false;
    base::log::printf("Video re-encoding failed: %s; %s", failure->message(), notReencoded());
    reencodingFailed_ = true;
    return true;
  }

  // The viewers' path against the feed: re-encoding at what it carries while
  // it is narrower (a stretch held open while forwarding, or a lower target
  // for a feed re-encoded anyway), and the feed's own stream back once it is
  // wide again. Under never only the warning.
  void followBandwidth(const rtmp::MediaPacket& p) {
    const FollowStep step = follower_.onAccessUnit(base::Clock::now(), p.timeNs, p.data.size(), p.keyFrame, picture_,
                                                   sentBytes_.load(std::memory_order_relaxed));
    switch (step.kind) {
      case FollowStep::Kind::None:
        break;
      case FollowStep::Kind::Warn:
        base::log::println(step.why);
        break;
      case FollowStep::Kind::Narrow:
      case FollowStep::Kind::Retarget:
        if (pausesTopLayer()) {
          if (step.kind == FollowStep::Kind::Narrow) {
            topPaused_ = true;
            base::log::printf("Simulcast: %s: sending the re-encoded layers alone until the path is wide again",
                              step.why);
          }
          break;
        }
        if (reencoder_) {
          reencoder_->setTarget(step.target);
        } else if (onDemand_) {
          onDemand_->hold(step.target);
        } else {
          break;  // neither forwarded with key frames on request nor re-encoded: nothing to aim
        }
        if (step.kind == FollowStep::Kind::Narrow) {
          base::log::printf("Video: %s: re-encoding at %d kbit/s, %dx%d, until the path is wide again "
                            "(--video-reencode %s)",
                            step.why, (step.target.bitrateBps + 500) / 1000, step.target.width, step.target.height,
                            video::reencodeModeName(mode_));
        }
        break;
      case FollowStep::Kind::Wide:
        if (topPaused_) {
          topPaused_ = false;  // at the encoder's key frame, this unit
          base::log::printf("Simulcast: %s: sending the feed's own layer again from this key frame on", step.why);
          break;
        }
        if (reencoder_) {
          reencoder_->setTarget({});
          base::log::printf("Video: %s: re-encoding at the feed's own rate and size again", step.why);
        } else if (onDemand_) {
          onDemand_->hold(std::nullopt);
          base::log::printf("Video: %s: forwarding the feed as the encoder made it from this key frame on", step.why);
        }
        break;
    }
    reportOutput();
  }

  // With simulcast the viewers' path is the SFU's to serve by the layer it
  // picks; what the bridge sends must still fit what the SFU asks for (its
  // REMB), so a narrow path stops the top layer, the encoder's stream, which
  // comes back whole at one of its key frames. A top layer re-encoded anyway
  // follows the estimate as without layers.
  bool pausesTopLayer() const { return !layers_.empty() && !reencoder_ && layerEncoder_ != nullptr; }

  void reportOutput() {
    if (observer_ == nullptr) return;
    if (const auto estimate = follower_.estimate(); estimate && estimate != estimateReported_) {
      estimateReported_ = estimate;
      observer_->bandwidthEstimate(*estimate);
    }
    VideoOutput out;
    const bool reencoding = reencoder_ != nullptr;
    const bool held = !reencoding && onDemand_ && onDemand_->holding();
    out.mode = reencoding ? reencodeMode_ : held ? VideoMode::ReencodeBandwidth : VideoMode::PassThrough;
    out.width = picture_.width;
    out.height = picture_.height;
    if (layerEncoder_ && layerEncoder_->running()) out.lowerLayers = static_cast<std::uint32_t>(layers_.size());
    if ((reencoding || held) && follower_.narrow()) {
      const auto target = follower_.target();
      out.targetBps = target.bitrateBps;
      if (target.width > 0) {
        out.width = static_cast<std::uint32_t>(target.width);
        out.height = static_cast<std::uint32_t>(target.height);
      }
    }
    if (out == outputReported_) return;
    outputReported_ = out;
    observer_->videoOutput(out);
  }

  // On the re-encoder's thread: the same packetizing, stream and jitter
  // buffer as the forwarded units, timed by presentation time.
  bool sendEncoded(video::EncodedAccessUnit&& au) { return push(au.units, au.ptsNs, au.keyFrame); }

  const h264::RtpPacketizer packetizer_;
  rtp::Stream& videoStream_;
  MediaJitterBuffer& buffer_;
  rtp::RTPWriter& videoTrack_;
  h264::ParamSetCache cache_;  // this session's own, empty at start
  FeedExaminer examiner_;
  const video::TranscoderSettings transcoding_{};  // the re-encoder's defaults
  video::ReencodeDecision decision_;
  video::ReencodeDecision codedDecision_;  // HEVC, AV1
  const video::ReencodeMode mode_;
  video::SourceCodec sourceCodec_ = video::SourceCodec::H264;  // until an HEVC or AV1 packet comes
  video::PictureSize picture_;  // by the latest SPS or record
  base::SharedBytes decoderConfig_;  // the latest, for a re-encoder started later
  bool reencodingFailed_ = false;
  // Once it runs, only its thread stamps and pushes: the listener's thread
  // hands it the access units.
  std::unique_ptr<video::Reencoder> reencoder_;
  // While forwarding (auto); its decoder's thread stamps and pushes during a stretch.
  std::unique_ptr<video::OnDemandKeyFrames> onDemand_;
  std::uint64_t madeCounted_ = 0;
  std::uint64_t coalescedCounted_ = 0;
  std::optional<SessionAudio> audio_;  // with sound on
  std::vector<AudioUnit> audioUnits_;  // reused from one audio packet to the next
  std::mutex positionsMu_;
  std::optional<UnitPositions> positions_;  // guarded by positionsMu_; with sound on
  VideoMode reencodeMode_ = VideoMode::ReencodeBFrames;  // why reencoder_ runs
  BandwidthFollower follower_;
  // The video's payload bytes pushed for sending: from the listener's thread,
  // the re-encoder's or the key-frame stretch's.
  std::atomic<std::uint64_t> sentBytes_{0};
  SessionObserver* observer_;
  std::optional<std::int64_t> estimateReported_;
  std::optional<VideoOutput> outputReported_;
  std::uint64_t droppedCounted_ = 0;  // of the jitter buffer's drops
  std::optional<std::int64_t> lastKeyFrameNs_;
  // With simulcast, the lower layers; their encoder is made on the
  // listener's thread, asked for key frames from the tracks' (under layersMu_).
  struct Layer {
    rtp::Stream* stream;
    std::shared_ptr<rtp::RTPWriter> track;
  };
  std::vector<Layer> layers_;
  std::mutex layersMu_;
  std::unique_ptr<video::LayerEncoder> layerEncoder_;
  video::SourceCodec layerCodec_ = video::SourceCodec::H264;
  bool layersFailed_ = false;
  bool topPaused_ = false;  // the listener's: the SFU's estimate leaves room for the lower layers alone
};

}  // namespace

void runPublisherSession(rtmp::PacketReader& conn, rtp::Stream& videoStream,
                         const std::shared_ptr<rtp::RTPWriter>& videoTrack, const SessionOptions& options,
                         const JitterBufferFactory& newJitterBuffer, SessionSound* sound,
                         SessionObserver* observer, std::span<const SessionLayer> layers) {
  base::log::println("New rtmp-conn created");
  const std::int64_t delay = std::chrono::nanoseconds(options.delay).count();
  std::shared_ptr<rtp::RTPWriter> sender = videoTrack;
  if (observer != nullptr) {
    sender = std::make_shared<CountingWriter>(videoTrack, *observer);
    observer->sessionStarted();
  }
  if (options.videoReencode == video::ReencodeMode::Never) layers = {};
  std::vector<std::shared_ptr<WebrtcSender>> layerSenders;
  std::vector<std::uint16_t> firstLayerSequences;
  for (const auto& layer : layers.first(std::min(layers.size(), kLayerTracks))) {
    layerSenders.push_back(layer.track);
    firstLayerSequences.push_back(layer.stream.nextSequenceNumber());
  }
  std::unique_ptr<MediaJitterBuffer> buffer =
      newJitterBuffer(sender, delay, sound ? sound->track : nullptr, layerSenders);
  const std::uint16_t firstSequence = videoStream.nextSequenceNumber();
  const std::uint16_t firstAudioSequence = sound ? sound->stream.nextSequenceNumber() : 0;
  {
    PublisherSession session(videoStream, *buffer, *videoTrack, sound, options, observer,
                             layers.first(layerSenders.size()));
    for (;;) {
      auto packet = conn.readPacket();
      if (!packet) {
        base::log::println("Failed to read packet:", packet.error());
        break;
      }
      if (session.handle(*packet) == Outcome::End) break;
    }
    session.finish();
    session.countDrops();  // what was still held is dropped now
  }
  buffer->close();
  if (observer != nullptr) observer->sessionEnded();
  // The packets still held were dropped unsent: the next publisher's packets
  // carry on right after the last one written, so receivers see no loss.
  const auto last = buffer->lastWrittenSequence();
  videoStream.continueAt(last ? static_cast<std::uint16_t>(*last + 1) : firstSequence);
  if (sound) {
    const auto lastAudio = buffer->lastWrittenSequence(kAudioTrack);
    sound->stream.continueAt(lastAudio ? static_cast<std::uint16_t>(*lastAudio + 1) : firstAudioSequence);
  }
  for (std::size_t i = 0; i < firstLayerSequences.size(); ++i) {
    const auto lastLayer = buffer->lastWrittenSequence(kFirstLayerTrack + i);
    layers[i].stream.continueAt(lastLayer ? static_cast<std::uint16_t>(*lastLayer + 1) : firstLayerSequences[i]);
  }
  conn.close();
}

}  // namespace ingest
