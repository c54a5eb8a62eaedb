#pragma once
// The handle a join returns: the room record and a key-less client that
// polls the room until it is ready.

#include <chrono>
#include <memory>
#include <mutex>

#include "base/cancel.h"
#include "base/result.h"
#include "zelvo/room_response.h"

namespace zelvo {

class Client;

struct WaitSettings {
  // Overall limit of one wait, counted from the call.
  std::chrono::nanoseconds deadline = std::chrono::seconds(180);
  // Pause before each poll.
  std::chrono::nanoseconds pause = std::chrono::seconds(1);
};

inline constexpr const char* kShutdownMessage = "Meeting has been shutdown.";
inline constexpr const char* kDeadlineMessage = "context deadline exceeded";

class UserService {
 public:
  UserService(std::shared_ptr<Client> client, std::shared_ptr<RoomResponse> data);
  UserService(const UserService&) = delete;
  UserService& operator=(const UserService&) = delete;

  // The room record. Written only while waitReady runs; read it afterwards.
  std::shared_ptr<RoomResponse> data;

  // Polls GET /rooms/<AccessKey> (after a pause each time) until the room is
  // ready, shut down, a poll fails or the deadline passes. No error means
  // ready. Every answer is merged into data; after the deadline nothing is.
  base::Status waitReady();
  base::Status waitReady(const WaitSettings& settings);

  // One poll, merged straight into data.
  base::Status updateRoomData();

  // The key-less client the polls go through.
  const std::shared_ptr<Client>& client() const { return client_; }

 private:
  struct Wait;
  void pollLoop(Wait& wait, const WaitSettings& settings);
  base::Status pollInto(RoomResponse& record, const base::CancelToken& cancel) const;

  std::shared_ptr<Client> client_;
  // Guards the hand-over of a poll's answer into data against the end of a wait.
  std::mutex commitMu_;
};

}  // namespace zelvo
