#pragma once
// Key frames on request while the feed is forwarded as the encoder made it.
// No encoder can be asked for one over RTMP, so on a picture-loss request
// the access units since the encoder's last key frame are decoded, the next
// unit is encoded as a key frame and the ones after it are re-encoded, up to
// the encoder's next key frame, which is forwarded again as it came: a
// stretch of re-encoded units spliced into the forwarded ones, without a
// picture lost or sent twice between them.
//
// Until the stretch starts, every unit is still forwarded: the decoder works
// beside the feed and the stretch starts at the first unit after the request
// that finds it caught up (at most the unit before still in hand, which is
// waited for), so a slow decoder delays the key frame, not the feed. That
// decoding grows through the encoder's interval: 132 units of 720p, 4.4 s
// into x264's default 8.3 s, took 0.33 s on a busy machine. So once the kept
// units span `warmAfterNs` the decoder starts on them without a request and
// runs to the next key frame: a request then waits for a unit or two, and
// feeds with key frames closer than that never pay for it. With
// `warmDecoder` the decoder runs all the time instead: the key frame comes
// at the next unit, at the cost of decoding the whole feed. Requests are
// folded into at most one key frame per `minIntervalNs`
// (key_frame_requests.h).
//
// A hold (the viewers' path narrower than the feed) starts a stretch as a
// request does, from the kept units with the same caught-up rule and with a
// key frame, but at once, not after the request interval; its units are
// encoded at the hold's target. While held the stretch goes on past the
// encoder's key frames, each re-encoded as a key frame of the stretch (the
// viewers get the encoder's cadence of key frames, for those joining through
// an SFU); a new target applies from the next unit. Released, the stretch
// ends at the encoder's next key frame as a request's does. Requests during
// a hold make key frames as in any stretch.
//
// Only for feeds without B-frames: the stretch is timed by presentation time
// and the forwarded units by decoding time, the same there. Once a unit
// shows a composition offset no further stretch starts and nothing is held
// (the session re-encodes such feeds from their next key frame).

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "base/bytes.h"
#include "base/result.h"
#include "video/access_unit.h"
#include "video/kept_units.h"
#include "video/key_frame_requests.h"
#include "video/reencoder.h"
#include "video/transcoder.h"

namespace video {

using TranscoderFactory = std::function<base::Result<std::unique_ptr<Transcoder>>()>;

// Units since a key frame decoded on a request at most, in time: 30 at
// 30 fps, about 75 ms on a busy machine at 720p.
inline constexpr std::int64_t kWarmAfterNs = 1'000'000'000;

struct OnDemandOptions {
  bool warmDecoder = false;
  std::int64_t warmAfterNs = kWarmAfterNs;
  std::int64_t minIntervalNs = kMinOnDemandIntervalNs;
  std::size_t maxKeptBytes = kMaxKeptBytes;
  std::size_t maxKeptUnits = kMaxKeptUnits;
  // Decoding the kept units counts toward the re-encoder's lag: a decoder
  // that falls further behind gives up, and the request waits for the
  // encoder's key frame.
  std::int64_t maxLagNs = 3'000'000'000;
  std::function<std::int64_t()> nowNs;  // for the interval; the steady clock unless given
  TranscoderFactory newTranscoder;      // newH264Transcoder() unless given
};

class OnDemandKeyFrames {
 public:
  // `sink` takes the re-encoded units, on the decoder's thread, in order.
  explicit OnDemandKeyFrames(Reencoder::Sink sink, OnDemandOptions options = {});
  ~OnDemandKeyFrames();  // stop()
  OnDemandKeyFrames(const OnDemandKeyFrames&) = delete;
  OnDemandKeyFrames& operator=(const OnDemandKeyFrames&) = delete;

  // From any thread; never blocks.
  void requestKeyFrame() { requests_.add(); }

  // The rest on the thread that reads the feed.
  void configure(base::SharedBytes decoderConfig);
  // For each access unit in turn: false when the caller forwards it, true
  // when it was taken into the stretch (and comes out through the sink). At
  // a key frame that ends a stretch this waits until the sink has had the
  // whole stretch, so the caller forwards the key frame right after it.
  bool take(const AccessUnit& au);
  // With a target: a stretch at it, held across the encoder's key frames (a
  // later target re-targets it); std::nullopt releases it. Nothing is held
  // once the feed reorders.
  void hold(std::optional<EncodeTarget> target);
  bool holding() const;
  // A stretch running is finished as at a key frame; a decoder waiting is
  // let go. No stretch starts after this.
  void finish();
  // Ends without the drain; a sink that is waiting must be released by its owner.
  void stop();

  // Why making key frames stopped for this session (once), if it did.
  std::optional<base::Error> takeFailure();

  // Readable from any thread.
  std::uint64_t made() const { return requests_.madeCount(); }
  std::uint64_t coalesced() const { return requests_.coalescedCount(); }

 private:
  // The units the decoder's thread has done, counted on that thread.
  struct Progress {
    std::mutex mu;
    std::condition_variable done;
    std::uint64_t units = 0;
  };

  void startDecoder();
  void feed(const AccessUnit& au, bool decodeOnly);
  bool healthy() const;
  bool caughtUp();
  void dropDecoder();
  void endStretch();
  void fail(base::Error error);

  Reencoder::Sink sink_;
  const OnDemandOptions options_;
  KeyFrameRequests requests_;
  KeptUnits kept_;
  base::SharedBytes decoderConfig_;
  bool off_ = false;      // B-frames, a failure or finish(): no more stretches
  bool stretch_ = false;  // the decoder's units are the ones sent
  std::optional<EncodeTarget> hold_;
  std::optional<base::Error> failure_;
  std::uint64_t pushed_ = 0;  // units given to the decoder
  Progress progress_;
  std::unique_ptr<Reencoder> decoder_;  // last: its thread counts into progress_
};

}  // namespace video
