#include "sorrel/picture_loss_task.h"

namespace sorrel {

PictureLossTask::PictureLossTask(std::shared_ptr<webrtc::RemoteTrack> track, std::chrono::milliseconds period) {
  thread_ = std::thread([stop = stop_, track = std::move(track), period] {
    // The first request goes out one period after the track appeared.
    for (auto next = base::Clock::now() + period; !stop.waitUntil(next); next += period) {
      if (!track->sendPictureLossIndication()) return;  // not reported
    }
  });
}

PictureLossTask::~PictureLossTask() {
  stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace sorrel
