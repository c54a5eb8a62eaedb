#pragma once
// Asks the sender of a remote video track for a key frame every period
// (RTCP PLI). Ends when a send fails (at the latest once the peer connection
// is closed) or when stopped.

#include <chrono>
#include <memory>
#include <thread>

#include "base/cancel.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel {

inline constexpr std::chrono::seconds kPictureLossPeriod{10};

class PictureLossTask {
 public:
  PictureLossTask(std::shared_ptr<webrtc::RemoteTrack> track, std::chrono::milliseconds period);
  PictureLossTask(const PictureLossTask&) = delete;
  PictureLossTask& operator=(const PictureLossTask&) = delete;
  ~PictureLossTask();  // stops and joins

  void stop() { stop_.cancel(); }

 private:
  base::CancelToken stop_;
  std::thread thread_;
};

}  // namespace sorrel
