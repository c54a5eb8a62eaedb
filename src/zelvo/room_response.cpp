/*
 * Merges a decoded room answer into a RoomResponse and serves the call settings from it. mergeJson
 * checks the top level, then small helpers walk the nested objects and write straight into the
 * matching fields. Type errors travel as exceptions through these helpers and become a failed
 * status in mergeJson. The getters return copies, so callers keep their values when a later answer
 * is merged.
 */
#include "zelvo/room_response.h"

#include <exception>
#include <string>

#include <nlohmann/json.hpp>

namespace zelvo {

namespace {

using json = nlohmann::json;

// Merge rules: a present key replaces its field, a present list replaces the
// whole list, an absent key leaves the field as it was, a wrong JSON type
// fails. null behaves as the platform's own decoder treats it: it leaves a
// text, flag or record alone and empties a list.

[[noreturn]] void wrongType(const json& v, const char* want) {
  // Throws the library's own type error, the kind get_to throws, so one handler serves both.
  throw json::type_error::create(302, std::string("type must be ") + want + ", but is " + v.type_name(),
                                 &v);
}

// Folds a null into an absent key, which is why text, flags and records keep their value on null.
// Lists need to tell the two apart and do their own lookup.
const json* member(const json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return nullptr;
  return &*it;
}

void mergeText(const json& obj, const char* key, std::string& out) {
  if (const json* v = member(obj, key)) v->get_to(out);
}

void mergeFlag(const json& obj, const char* key, bool& out) {
  if (const json* v = member(obj, key)) v->get_to(out);
}

template <typename T, typename Decode>
void mergeList(const json& obj, const char* key, std::vector<T>& out, Decode decodeElement) {
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_null()) {
    out.clear();
    return;
  }
  // Needed because the loop below would also accept other types: it would visit an object's
  // values, or a plain number as one element.
  if (!it->is_array()) wrongType(*it, "array");
  // Elements are decoded into a separate list, so a bad element throws before the old list is
  // touched.
  std::vector<T> fresh;
  fresh.reserve(it->size());
  for (const json& element : *it) {
    T value{};
    // A null element still takes its place with a default value: ["a",null] gives "a" and an empty
    // string.
    if (!element.is_null()) decodeElement(element, value);
    fresh.push_back(std::move(value));
  }
  out = std::move(fresh);
}

void decodeTextElement(const json& v, std::string& out) { v.get_to(out); }

// Calls `fill` with the object under `key` when there is one.
template <typename Fill>
void mergeRecord(const json& obj, const char* key, Fill fill) {
  // The existing record is updated in place, so {"user":{"name":"B"}} changes the name and keeps
  // the id.
  const json* v = member(obj, key);
  if (v == nullptr) return;
  if (!v->is_object()) wrongType(*v, "object");
  fill(*v);
}

void mergeSIP(const json& o, SIP& s) {
  mergeText(o, "uri", s.URI);
  mergeText(o, "domain", s.Domain);
  mergeText(o, "authorizationUser", s.AuthorizationUser);
  mergeText(o, "password", s.Password);
  mergeText(o, "wsServers", s.WSServers);
  mergeText(o, "displayName", s.DisplayName);
}

void mergeTurnServer(const json& o, TurnServer& t) {
  // mergeList does not check its elements, and find on a non-object finds nothing. Without this
  // test a string in the list would become an empty server instead of an error.
  if (!o.is_object()) wrongType(o, "object");
  mergeList(o, "urls", t.URLs, decodeTextElement);
  mergeText(o, "username", t.Username);
  mergeText(o, "password", t.Password);
}

void mergeTarn(const json& o, TarnSignaling& t) {
  mergeText(o, "client_id", t.ClientID);
  mergeText(o, "auth_token", t.AuthToken);
  mergeText(o, "conf_id", t.ConfID);
  mergeText(o, "endpoint", t.Endpoint);
  mergeList(o, "stun_servers", t.StunServers, decodeTextElement);
  // Each server starts from defaults, so an entry without a password does not inherit one from the
  // earlier list.
  mergeList(o, "turn_servers", t.TurnServer, mergeTurnServer);
}

// Fields are written in the order below and not rolled back. With {"access_key":"k","room":5} the
// access key is already replaced when "room" fails.
void mergeRoomResponse(const json& o, RoomResponse& r) {
  mergeText(o, "access_key", r.AccessKey);
  mergeRecord(o, "links", [&](const json& l) {
    mergeText(l, "gui", r.Links.Gui);
    mergeText(l, "guest_join", r.Links.GuestJoin);
    mergeText(l, "websocket", r.Links.Websocket);
  });
  mergeRecord(o, "room", [&](const json& m) {
    mergeText(m, "guest_token", r.Room.GuestToken);
    mergeRecord(m, "sip", [&](const json& s) { mergeSIP(s, r.Room.SIP); });
    mergeFlag(m, "shutdown", r.Room.Shutdown);
  });
  mergeRecord(o, "user", [&](const json& u) {
    mergeText(u, "id", r.User.ID);
    mergeText(u, "name", r.User.Name);
    mergeRecord(u, "sip", [&](const json& s) { mergeSIP(s, r.User.SIP); });
  });
  mergeFlag(o, "ready", r.Ready);
  mergeRecord(o, "signaling", [&](const json& s) {
    mergeText(s, "type", r.Signaling.Type);
    mergeRecord(s, "options", [&](const json& t) { mergeTarn(t, r.Signaling.SigTarn); });
  });
}

}  // namespace

base::Status RoomResponse::mergeJson(const nlohmann::json& value) {
  try {
    // A bare null answer succeeds and changes nothing.
    if (value.is_null()) return base::ok();
    if (!value.is_object()) wrongType(value, "object");
    mergeRoomResponse(value, *this);
  } catch (const std::exception& e) {
    return base::fail(e.what());
  }
  return base::ok();
}

std::string RoomResponse::GetSigEndpoint() const { return Signaling.SigTarn.Endpoint; }
std::string RoomResponse::GetAuthToken() const { return Signaling.SigTarn.AuthToken; }
std::string RoomResponse::GetClientID() const { return Signaling.SigTarn.ClientID; }
std::string RoomResponse::GetConfID() const { return Signaling.SigTarn.ConfID; }
std::vector<std::string> RoomResponse::GetStunServers() const { return Signaling.SigTarn.StunServers; }
// Comes from the user's name, not from the display name in either SIP record.
std::string RoomResponse::GetDisplayname() const { return User.Name; }

// This and the next two getters read the same first entry, so the URLs and credentials belong
// together. Without a server all three return empty values.
std::vector<std::string> RoomResponse::GetTurnServerURLs() const {
  const auto& turn = Signaling.SigTarn.TurnServer;
  return turn.empty() ? std::vector<std::string>{} : turn.front().URLs;
}

std::string RoomResponse::GetTurnServerUsername() const {
  const auto& turn = Signaling.SigTarn.TurnServer;
  return turn.empty() ? std::string() : turn.front().Username;
}

std::string RoomResponse::GetTurnServerPassword() const {
  const auto& turn = Signaling.SigTarn.TurnServer;
  return turn.empty() ? std::string() : turn.front().Password;
}

}  // namespace zelvo
