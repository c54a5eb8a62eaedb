#include "zelvo/user_service.h"

#include <system_error>
#include <thread>
#include <utility>

#include "base/channel.h"
#include "zelvo/client.h"

namespace zelvo {

// One wait: the token fires at the deadline or when the waiter gives up, and
// the polling thread hands its single outcome over without ever blocking.
struct UserService::Wait {
  explicit Wait(base::CancelToken t) : stop(std::move(t)) {}
  base::CancelToken stop;
  base::Channel<base::Status> outcome{1};
  bool on = true;  // guarded by commitMu_
};

UserService::UserService(std::shared_ptr<Client> client, std::shared_ptr<RoomResponse> data)
    : data(std::move(data)), client_(std::move(client)) {}

base::Status UserService::waitReady() { return waitReady(WaitSettings{}); }

base::Status UserService::waitReady(const WaitSettings& settings) {
  if (!data || !client_) return base::fail("zelvo: no room to wait for");
  Wait wait(base::CancelToken().withTimeout(
      std::chrono::duration_cast<base::Clock::duration>(settings.deadline)));
  std::thread poller;
  try {
    poller = std::thread([this, &wait, settings] { pollLoop(wait, settings); });
  } catch (const std::system_error& e) {
    return base::fail(e.what());
  }
  // Returns at the deadline (Cancelled) unless an outcome came first.
  auto got = wait.outcome.pop(wait.stop);
  {
    std::lock_guard lk(commitMu_);
    wait.on = false;
  }
  wait.stop.cancel();  // ends the pause or aborts the poll in flight
  poller.join();
  if (got) return std::move(*got.value);
  return base::fail(kDeadlineMessage);
}

void UserService::pollLoop(Wait& wait, const WaitSettings& settings) {
  for (;;) {
    // Only this thread writes data while the wait lasts.
    if (data->ready) {
      wait.outcome.offer(base::ok());
      return;
    }
    if (wait.stop.waitUntil(base::Clock::now() +
                            std::chrono::duration_cast<base::Clock::duration>(settings.pause)))
      return;
    RoomResponse answer = *data;
    auto polled = pollInto(answer, wait.stop);
    {
      std::lock_guard lk(commitMu_);
      // Past the deadline the answer is dropped and nothing is reported.
      if (!wait.on || wait.stop.fired()) return;
      if (polled) *data = std::move(answer);
    }
    if (!polled) {
      wait.outcome.offer(std::move(polled));
      return;
    }
    if (data->room.shutdown) {
      wait.outcome.offer(base::fail(kShutdownMessage));
      return;
    }
  }
}

base::Status UserService::updateRoomData() {
  if (!data || !client_) return base::fail("zelvo: no room to poll");
  return pollInto(*data, base::CancelToken());
}

base::Status UserService::pollInto(RoomResponse& record, const base::CancelToken& cancel) const {
  auto request = client_->newRequest("GET", "/rooms/" + record.accessKey, {});
  if (!request) return tl::unexpected(request.error());
  if (auto r = client_->doRequest(*request, &record, cancel); !r) return tl::unexpected(r.error());
  return base::ok();
}

}  // namespace zelvo
