#pragma once
// Watches the ICE connection state for a media path that is gone: "failed"
// at once, or "disconnected" that has not become "connected" or "completed"
// again within the limit. Reports at most once, on a thread of its own, so
// the stack's event thread is never held by the report.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "base/cancel.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel {

inline constexpr std::chrono::seconds kDisconnectedLimit{30};

class MediaLossWatch {
 public:
  MediaLossWatch(std::chrono::milliseconds disconnectedLimit, std::function<void()> onLost);
  MediaLossWatch(const MediaLossWatch&) = delete;
  MediaLossWatch& operator=(const MediaLossWatch&) = delete;
  ~MediaLossWatch();  // stops and joins; no report after it returns

  // Every ICE connection state change, in order. Never blocks for long.
  void onState(webrtc::IceConnectionState state);

 private:
  void run();

  const std::chrono::milliseconds limit_;
  const std::function<void()> onLost_;
  std::mutex mu_;
  std::condition_variable cv_;
  base::TimePoint lostAt_ = base::kNoDeadline;  // when to report; kNoDeadline: not armed
  bool reported_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace sorrel
