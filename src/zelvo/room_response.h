#pragma once
// The platform's room record: the answer of both joins and of the readiness
// poll. Field names follow the platform's records; the JSON keys are noted.

#include <string>
#include <vector>

#include "base/call_info.h"
#include "zelvo/json_record.h"

namespace zelvo {

struct SIP {
  std::string uri;                // "uri"
  std::string domain;             // "domain"
  std::string authorizationUser;  // "authorizationUser"
  std::string password;           // "password"
  std::string wsServers;          // "wsServers"
  std::string displayName;        // "displayName"
};

struct RoomLinks {
  std::string gui;        // "gui"
  std::string guestJoin;  // "guest_join"
  std::string websocket;  // "websocket"
};

struct Room {
  std::string guestToken;  // "guest_token"
  zelvo::SIP sip;          // "sip"
  bool shutdown = false;   // "shutdown"
};

struct User {
  std::string id;    // "id"
  std::string name;  // "name"
  zelvo::SIP sip;    // "sip"
};

struct TurnServer {
  std::vector<std::string> urls;  // "urls"
  std::string username;           // "username"
  std::string password;           // "password"
};

struct TarnSignaling {
  std::string clientID;                         // "client_id"
  std::string authToken;                        // "auth_token"
  std::string confID;                           // "conf_id"
  std::string endpoint;                         // "endpoint"
  std::vector<std::string> stunServers;         // "stun_servers"
  std::vector<zelvo::TurnServer> turnServer;    // "turn_servers"; only the first is used
};

struct Signaling {
  std::string type;               // "type"
  zelvo::TarnSignaling sigTarn;   // "options"
};

struct RoomResponse : base::ClientConfigInterface, JsonRecord {
  std::string accessKey;         // "access_key"
  zelvo::RoomLinks links;        // "links"
  zelvo::Room room;              // "room"
  zelvo::User user;              // "user"
  bool ready = false;            // "ready"
  zelvo::Signaling signaling;    // "signaling"

  // CallInfoInterface
  std::string getAuthToken() const override;
  std::string getClientID() const override;
  std::string getConfID() const override;
  std::string getSigEndpoint() const override;
  // ClientConfigInterface
  std::string getDisplayname() const override;
  std::vector<std::string> getStunServers() const override;
  std::string getTurnServerPassword() const override;
  std::vector<std::string> getTurnServerURLs() const override;
  std::string getTurnServerUsername() const override;

  // JsonRecord: merges a room answer into this record.
  base::Status mergeJson(const nlohmann::json& value) override;
};

}  // namespace zelvo
