#pragma once
// Entering a room: with the client's API key (join) or with a guest token
// (guestJoin). Both answer with a UserService holding the room record.

#include <map>
#include <memory>
#include <string>

#include "base/result.h"
#include "zelvo/form.h"

namespace zelvo {

class Client;
class UserService;

// Used for one request at a time: it borrows the client it is made with.
class RoomsService {
 public:
  explicit RoomsService(const Client& client) : client_(client) {}

  // POST /rooms with "id" (only when roomID is not empty), "user[name]" and
  // then every option, each replacing a field of the same key.
  base::Result<std::shared_ptr<UserService>> join(const std::string& roomID, const std::string& userName,
                                                  const std::map<std::string, std::string>& options);

  // POST /guests/<guestToken> with "name" and, when not empty, "id" and
  // "avatar". The token is appended as written.
  base::Result<std::shared_ptr<UserService>> guestJoin(const std::string& guestToken, const std::string& id,
                                                       const std::string& name, const std::string& avatar);

 private:
  base::Result<std::shared_ptr<UserService>> enter(const std::string& path, const Form& form);
  const Client& client_;
};

}  // namespace zelvo
