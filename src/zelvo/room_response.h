#pragma once
// The platform's room record: the answer of both joins and of the readiness
// poll. Field names follow the platform's records; the JSON keys are noted.

#include <string>
#include <vector>

#include "base/call_info.h"
#include "zelvo/json_record.h"

namespace zelvo {

struct SIP {
  std::string URI;                // "uri"
  std::string Domain;             // "domain"
  std::string AuthorizationUser;  // "authorizationUser"
  std::string Password;           // "password"
  std::string WSServers;          // "wsServers"
  std::string DisplayName;        // "displayName"
};

struct RoomLinks {
  std::string Gui;        // "gui"
  std::string GuestJoin;  // "guest_join"
  std::string Websocket;  // "websocket"
};

struct Room {
  std::string GuestToken;  // "guest_token"
  zelvo::SIP SIP;          // "sip"
  bool Shutdown = false;   // "shutdown"
};

struct User {
  std::string ID;    // "id"
  std::string Name;  // "name"
  zelvo::SIP SIP;    // "sip"
};

struct TurnServer {
  std::vector<std::string> URLs;  // "urls"
  std::string Username;           // "username"
  std::string Password;           // "password"
};

struct TarnSignaling {
  std::string ClientID;                         // "client_id"
  std::string AuthToken;                        // "auth_token"
  std::string ConfID;                           // "conf_id"
  std::string Endpoint;                         // "endpoint"
  std::vector<std::string> StunServers;         // "stun_servers"
  std::vector<zelvo::TurnServer> TurnServer;    // "turn_servers"; only the first is used
};

struct Signaling {
  std::string Type;               // "type"
  zelvo::TarnSignaling SigTarn;   // "options"
};

struct RoomResponse : base::ClientConfigInterface, JsonRecord {
  std::string AccessKey;         // "access_key"
  zelvo::RoomLinks Links;        // "links"
  zelvo::Room Room;              // "room"
  zelvo::User User;              // "user"
  bool Ready = false;            // "ready"
  zelvo::Signaling Signaling;    // "signaling"

  // CallInfoInterface
  std::string GetAuthToken() const override;
  std::string GetClientID() const override;
  std::string GetConfID() const override;
  std::string GetSigEndpoint() const override;
  // ClientConfigInterface
  std::string GetDisplayname() const override;
  std::vector<std::string> GetStunServers() const override;
  std::string GetTurnServerPassword() const override;
  std::vector<std::string> GetTurnServerURLs() const override;
  std::string GetTurnServerUsername() const override;

  // JsonRecord: merges a room answer into this record.
  base::Status mergeJson(const nlohmann::json& value) override;
};

}  // namespace zelvo
