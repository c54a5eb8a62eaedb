#pragma once
// Room records as the platform answers them, shared by the tests.

namespace zelvo::testutil {

// A complete join answer, not yet ready.
inline constexpr const char* kJoinAnswer = R"({
  "access_key": "ak-1",
  "links": {"gui": "https://zelvo.example/r/1", "guest_join": "https://zelvo.example/g/tok", "websocket": "wss://zelvo.example/ws"},
  "room": {"guest_token": "tok", "shutdown": false,
           "sip": {"uri": "sip:r1@zelvo.example", "domain": "zelvo.example", "authorizationUser": "au",
                   "password": "sp", "wsServers": "wss://sip.zelvo.example", "displayName": "Room 1"}},
  "user": {"id": "u7", "name": "rtmp-test", "sip": {"uri": "sip:u7@zelvo.example"}},
  "ready": false,
  "signaling": {"type": "tarn", "options": {
    "client_id": "c-1", "auth_token": "at-1", "conf_id": "cf-1", "endpoint": "wss://tarn.zelvo.example/ws",
    "stun_servers": ["stun:stun1.zelvo.example:3478", "stun:stun2.zelvo.example:3478"],
    "turn_servers": [{"urls": ["turn:turn1.zelvo.example:3478?transport=udp"], "username": "tu", "password": "tp"}]}},
  "unknown_extra": {"nested": [1, 2, 3]}
})";

}  // namespace zelvo::testutil
