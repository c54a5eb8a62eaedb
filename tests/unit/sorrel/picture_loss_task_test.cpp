/*
 * Runs PictureLossTask against a track that counts its sends and can fail a chosen one. The task
 * sends from its own thread while the test waits or reads the count, so the count is guarded by a
 * mutex.
 */
#include "sorrel/picture_loss_task.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

namespace sorrel {
namespace {

class CountingTrack final : public webrtc::RemoteTrack {
 public:
  explicit CountingTrack(int failAt) : failAt_(failAt) {}
  const std::string& mimeType() const override { return mime_; }
  std::uint32_t ssrc() const override { return 42; }
  base::Status sendPictureLossIndication() override {
    std::lock_guard lk(mu_);
    ++sent_;
    cv_.notify_all();
    // The count is raised before this comparison, so it is at least 1 here and a failAt of 0 never
    // fails.
    if (sent_ == failAt_) return base::fail("closed");
    return base::ok();
  }
  int waitFor(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return sent_ >= n; });
    return sent_;
  }
  int sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

 private:
  std::string mime_ = "video/H264";
  int failAt_;
  std::mutex mu_;
  std::condition_variable cv_;
  int sent_ = 0;
};

TEST(PictureLossTask, SendsPeriodicallyUntilASendFails) {
  auto track = std::make_shared<CountingTrack>(3);
  {
    PictureLossTask task(track, std::chrono::milliseconds(5));
    // Without this wait the destructor could stop the task before its third send.
    track->waitFor(3);
  }  // joins: the task ended on the failed third send
  EXPECT_EQ(track->sent(), 3);
}

TEST(PictureLossTask, StopEndsTheWaitBeforeTheFirstTick) {
  // With an hour's period, the test finishes promptly only if destruction interrupts the wait.
  auto track = std::make_shared<CountingTrack>(0);
  { PictureLossTask task(track, std::chrono::hours(1)); }
  EXPECT_EQ(track->sent(), 0);
}

}  // namespace
}  // namespace sorrel
