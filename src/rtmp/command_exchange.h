#pragma once
// The server's side of the command exchange, from connect up to publish or
// play, and the status messages that follow it.

#include <cstdint>
#include <string>

#include "base/result.h"
#include "rtmp/message_channel.h"

namespace rtmp {

inline constexpr std::uint32_t kCommandCsid = 3;
inline constexpr std::uint32_t kStatusCsid = 5;
inline constexpr std::uint32_t kMediaStreamId = 1;
inline constexpr std::uint32_t kServerWindow = 2'500'000;
inline constexpr std::uint32_t kServerChunkSize = 65536;

struct StreamInfo {
  enum class Role { Publisher, Player };
  Role role = Role::Publisher;
  std::string app;
  std::string streamName;
  std::string tcUrl;
  std::string pageUrl;
  std::string flashVer;
  double objectEncoding = 0;
  std::string url;  // scheme://host[:port] of tcUrl + "/" + app + "/" + stream name
  double transactionId = 0;  // of the publish or play command
  std::uint32_t mediaStreamId = 0;
};

// Reads messages until the client publishes or plays, answering connect and
// createStream. Errors: "FirstCommandNotConnect", "ConnectParamsInvalid",
// "ConnectMissingApp", "PublishParamsInvalid", "PlayParamsInvalid",
// "TcUrlHostEmpty", "TcUrlSchemeEmpty", the command decoding errors and
// those of the connection.
base::Result<StreamInfo> runCommandExchange(MessageChannel& ch);

// onStatus NetStream.Publish.Start, flushed.
base::Status sendPublishStatus(MessageChannel& ch, const StreamInfo& info);
// onStatus NetStream.Publish.BadName at level "error", flushed: the stream
// name was refused. The description names no stream.
base::Status sendPublishRefusal(MessageChannel& ch, const StreamInfo& info);
// Stream Is Recorded, Stream Begin, then Play.Reset, Play.Start, Data.Start; flushed.
base::Status sendPlayStatus(MessageChannel& ch, const StreamInfo& info);

// The request-URI check on "/" + app + "/" + name: control characters and
// broken percent escapes fail, as a URL parser would.
base::Status checkRequestPath(const std::string& path);

}  // namespace rtmp
