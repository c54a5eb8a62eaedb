#pragma once
// What the signaling call and the conference client read from a room record.
// The REST client's RoomResponse implements both; keeping the interfaces here
// lets zelvo, tarnlink and sorrel stay independent of each other.

#include <string>
#include <vector>

namespace base {

class CallInfoInterface {
 public:
  virtual ~CallInfoInterface() = default;
  virtual std::string GetAuthToken() const = 0;
  virtual std::string GetClientID() const = 0;
  virtual std::string GetConfID() const = 0;
  virtual std::string GetSigEndpoint() const = 0;
};

class ClientConfigInterface : public CallInfoInterface {
 public:
  virtual std::string GetDisplayname() const = 0;
  virtual std::vector<std::string> GetStunServers() const = 0;
  virtual std::string GetTurnServerPassword() const = 0;
  virtual std::vector<std::string> GetTurnServerURLs() const = 0;
  virtual std::string GetTurnServerUsername() const = 0;
};

}  // namespace base
