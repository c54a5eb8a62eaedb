/*
 * Copies the live atomics into a plain struct, one relaxed load per field.
 */
#include "metrics/counters.h"

namespace metrics {

// The loads are independent of each other, so figures that are updated together may be caught half
// changed; don't derive exact relations between fields from one snapshot.
Snapshot Counters::snapshot() const {
  constexpr auto r = std::memory_order_relaxed;
  Snapshot s;
  s.callState = static_cast<CallState>(callState.load(r));
  s.publisherConnected = publisherConnected.load(r);
  s.sessionsStarted = sessionsStarted.load(r);
  s.publishersRefused = publishersRefused.load(r);
  s.framesIn = framesIn.load(r);
  s.keyFramesIn = keyFramesIn.load(r);
  s.bytesIn = bytesIn.load(r);
  s.rtpPacketsOut = rtpPacketsOut.load(r);
  s.rtpBytesOut = rtpBytesOut.load(r);
  s.packetsDropped = packetsDropped.load(r);
  s.jitterDepthMs = jitterDepthMs.load(r);
  s.signalingRedials = signalingRedials.load(r);
  s.restRequestFailures = restRequestFailures.load(r);
  s.width = width.load(r);
  s.height = height.load(r);
  s.keyFrameIntervalMs = keyFrameIntervalMs.load(r);
  return s;
}

}  // namespace metrics
