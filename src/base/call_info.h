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
  virtual std::string getAuthToken() const = 0;
  virtual std::string getClientID() const = 0;
  virtual std::string getConfID() const = 0;
  virtual std::string getSigEndpoint() const = 0;
};

class ClientConfigInterface : public CallInfoInterface {
 public:
  virtual std::string getDisplayname() const = 0;
  virtual std::vector<std::string> getStunServers() const = 0;
  virtual std::string getTurnServerPassword() const = 0;
  virtual std::vector<std::string> getTurnServerURLs() const = 0;
  virtual std::string getTurnServerUsername() const = 0;
};

}  // namespace base
