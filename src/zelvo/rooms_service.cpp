/*
 * Enters a room by posting a form and wraps the answered record in a UserService. The two public
 * calls differ only in path and fields; enter builds the request, sends it and decodes the answer.
 * An error at any of these steps is returned at once, so a service is made only after the answer
 * has been merged.
 */
#include "zelvo/rooms_service.h"

#include "zelvo/client.h"
#include "zelvo/room_response.h"
#include "zelvo/user_service.h"

namespace zelvo {

base::Result<std::shared_ptr<UserService>> RoomsService::join(const std::string& roomID,
                                                              const std::string& userName,
                                                              const std::map<std::string, std::string>& options) {
  Form form;
  if (!roomID.empty()) form["id"] = {roomID};
  form["user[name]"] = {userName};
  for (const auto& [key, value] : options) form[key] = {value};
  return enter("/rooms", form);
}

base::Result<std::shared_ptr<UserService>> RoomsService::guestJoin(const std::string& guestToken,
                                                                   const std::string& id,
                                                                   const std::string& name,
                                                                   const std::string& avatar) {
  Form form;
  form["name"] = {name};
  if (!id.empty()) form["id"] = {id};
  if (!avatar.empty()) form["avatar"] = {avatar};
  return enter("/guests/" + guestToken, form);
}

base::Result<std::shared_ptr<UserService>> RoomsService::enter(const std::string& path, const Form& form) {
  auto request = client_.newRequest("POST", path, form);
  if (!request) return tl::unexpected(request.error());
  auto data = std::make_shared<RoomResponse>();
  if (auto r = client_.doRequest(*request, data.get()); !r) return tl::unexpected(r.error());
  // The service gets a key-less client, so its later polls carry no Authorization header even when
  // the join itself did.
  return std::make_shared<UserService>(client_.withoutKey(), std::move(data));
}

}  // namespace zelvo
