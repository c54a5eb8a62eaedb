/*
 * Merges a JSON room answer into a record that may already hold values, and serves the call
 * settings from that record. mergeJson starts at the top object and descends through one merger
 * per nested record; these name the keys, while the small helpers apply the rules for absent, null
 * and mistyped values. A type error at any depth is thrown and becomes a failed status in
 * mergeJson. Fields merged before the throw keep their new values, so a caller that needs all or
 * nothing merges into a copy.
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
  // 302 is the id nlohmann::json itself uses for type mismatches, so these errors read like the
  // ones get_to throws.
  throw json::type_error::create(302, std::string("type must be ") + want + ", but is " + v.type_name(),
                                 &v);
}

// Folds absent and null into nullptr, so callers keep the old value for both. find on a non-object
// also finds nothing, so a mistyped parent would pass as an empty one; callers check is_object
// first.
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
  // Looks the key up directly because absent and null differ for lists: with two URLs stored, an
  // absent key keeps both and null leaves none.
  auto it = obj.find(key);
  if (it == obj.end()) return;
  if (it->is_null()) {
    out.clear();
    return;
  }
  if (!it->is_array()) wrongType(*it, "array");
  // Built aside and moved in once complete: for ["a", 5] the 5 throws and the old list stays
  // whole.
  std::vector<T> fresh;
  fresh.reserve(it->size());
  for (const json& element : *it) {
    // Each element starts from defaults, not from the old entry at its index. A null element keeps
    // its place as an empty value, so ["a", null] yields "a" and "".
    T value{};
    if (!element.is_null()) decodeElement(element, value);
    fresh.push_back(std::move(value));
  }
  out = std::move(fresh);
}

void decodeTextElement(const json& v, std::string& out) { v.get_to(out); }

// Calls `fill` with the object under `key` when there is one.
template <typename Fill>
void mergeRecord(const json& obj, const char* key, Fill fill) {
  const json* v = member(obj, key);
  if (v == nullptr) return;
  if (!v->is_object()) wrongType(*v, "object");
  fill(*v);
}

void mergeSIP(const json& o, SIP& s) {
  mergeText(o, "uri", s.uri);
  mergeText(o, "domain", s.domain);
  mergeText(o, "authorizationUser", s.authorizationUser);
  mergeText(o, "password", s.password);
  mergeText(o, "wsServers", s.wsServers);
  mergeText(o, "displayName", s.displayName);
}

void mergeTurnServer(const json& o, TurnServer& t) {
  // mergeList passes elements on without checking their type; without this test a string in the
  // list would become an empty server.
  if (!o.is_object()) wrongType(o, "object");
  mergeList(o, "urls", t.urls, decodeTextElement);
  mergeText(o, "username", t.username);
  mergeText(o, "password", t.password);
}

void mergeTarn(const json& o, TarnSignaling& t) {
  mergeText(o, "client_id", t.clientID);
  mergeText(o, "auth_token", t.authToken);
  mergeText(o, "conf_id", t.confID);
  mergeText(o, "endpoint", t.endpoint);
  mergeList(o, "stun_servers", t.stunServers, decodeTextElement);
  mergeList(o, "turn_servers", t.turnServer, mergeTurnServer);
}

void mergeRoomResponse(const json& o, RoomResponse& r) {
  mergeText(o, "access_key", r.accessKey);
  mergeRecord(o, "links", [&](const json& l) {
    mergeText(l, "gui", r.links.gui);
    mergeText(l, "guest_join", r.links.guestJoin);
    mergeText(l, "websocket", r.links.websocket);
  });
  mergeRecord(o, "room", [&](const json& m) {
    mergeText(m, "guest_token", r.room.guestToken);
    mergeRecord(m, "sip", [&](const json& s) { mergeSIP(s, r.room.sip); });
    mergeFlag(m, "shutdown", r.room.shutdown);
  });
  mergeRecord(o, "user", [&](const json& u) {
    mergeText(u, "id", r.user.id);
    mergeText(u, "name", r.user.name);
    mergeRecord(u, "sip", [&](const json& s) { mergeSIP(s, r.user.sip); });
  });
  mergeFlag(o, "ready", r.ready);
  mergeRecord(o, "signaling", [&](const json& s) {
    mergeText(s, "type", r.signaling.type);
    mergeRecord(s, "options", [&](const json& t) { mergeTarn(t, r.signaling.sigTarn); });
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

std::string RoomResponse::getSigEndpoint() const { return signaling.sigTarn.endpoint; }
std::string RoomResponse::getAuthToken() const { return signaling.sigTarn.authToken; }
std::string RoomResponse::getClientID() const { return signaling.sigTarn.clientID; }
std::string RoomResponse::getConfID() const { return signaling.sigTarn.confID; }
std::vector<std::string> RoomResponse::getStunServers() const { return signaling.sigTarn.stunServers; }
std::string RoomResponse::getDisplayname() const { return user.name; }

std::vector<std::string> RoomResponse::getTurnServerURLs() const {
  // Guards front(), which is undefined on an empty vector. URLs, username and password all come
  // from the same first entry, so they stay matched.
  const auto& turn = signaling.sigTarn.turnServer;
  return turn.empty() ? std::vector<std::string>{} : turn.front().urls;
}

std::string RoomResponse::getTurnServerUsername() const {
  const auto& turn = signaling.sigTarn.turnServer;
  return turn.empty() ? std::string() : turn.front().username;
}

std::string RoomResponse::getTurnServerPassword() const {
  const auto& turn = signaling.sigTarn.turnServer;
  return turn.empty() ? std::string() : turn.front().password;
}

}  // namespace zelvo
