/*
 * Plays the server's part of the RTMP command dialogue. runCommandExchange() insists on connect,
 * answers it, then serves createStream until publish or play arrives, collecting what it learns in
 * a StreamInfo. It returns without answering that last command: the caller follows up with one of
 * the send functions, which take the stream and transaction ids from the same StreamInfo. Each
 * group of replies ends with a flush, since the client may wait for it before sending more.
 */
#include "rtmp/command_exchange.h"

#include <cctype>

#include "base/url.h"
#include "rtmp/command.h"
#include "rtmp/control_message.h"

namespace rtmp {

namespace {

using V = AmfValue;

// Messages of other types are dropped while waiting; a read or decoding error ends the wait.
base::Result<Command> readCommand(MessageChannel& ch) {
  for (;;) {
    auto msg = ch.readMessage();
    if (!msg) return tl::unexpected(msg.error());
    if (msg->type == kCommandAmf0 || msg->type == kCommandAmf3) return decodeCommand(msg->type, msg->payload.span());
  }
}

// Falls back to altKey when the main property is absent, not a string or empty. With no usable
// string the result is empty, so callers cannot tell a missing property from an empty one.
std::string stringProp(const AmfValue& obj, const char* key, const char* altKey = nullptr) {
  const AmfValue* v = obj.get(key);
  if ((v == nullptr || !v->isString() || v->text.empty()) && altKey != nullptr) {
    const AmfValue* alt = obj.get(altKey);
    if (alt != nullptr && alt->isString()) return alt->text;
  }
  return v != nullptr && v->isString() ? v->text : std::string();
}

base::Status answerConnect(MessageChannel& ch, const Command& cmd, double objectEncoding) {
  auto window = encodeU32Body(kServerWindow);
  auto bandwidth = encodeSetPeerBandwidth(kServerWindow, kLimitDynamic);
  auto chunkSize = encodeU32Body(kServerChunkSize);
  if (auto st = ch.send(kControlCsid, kWindowAckSize, 0, window); !st) return st;
  if (auto st = ch.send(kControlCsid, kSetPeerBandwidth, 0, bandwidth); !st) return st;
  if (auto st = ch.send(kControlCsid, kSetChunkSize, 0, chunkSize); !st) return st;
  // Switched after the announcement and before the larger _result, because the peer splits chunks
  // by the old size until it has read the new one.
  ch.setWriteChunkSize(kServerChunkSize);
  const V args[] = {
      V::object({{"fmsVer", V::str("LNX 9,0,124,2")}, {"capabilities", V::num(31)}}),
      V::object({{"level", V::str("status")},
                 {"code", V::str("NetConnection.Connect.Success")},
                 {"description", V::str("Connection succeeded.")},
                 {"objectEncoding", V::num(objectEncoding)}}),
  };
  // The client matches the reply to its request by the transaction id, so its own is sent back.
  if (auto st = ch.sendCommand(kCommandCsid, 0, "_result", cmd.transactionId, args); !st) return st;
  return ch.flush();
}

// scheme://host[:port] of the client's tcUrl.
base::Result<std::string> tcUrlOrigin(const std::string& tcUrl) {
  auto url = base::Url::parse(tcUrl);
  if (!url || url->host().empty()) {
    // "//host/app" has a host but no scheme; the parser wants one to say so.
    if (tcUrl.starts_with("//")) {
      auto withScheme = base::Url::parse("rtmp:" + tcUrl);
      if (withScheme && !withScheme->host().empty()) return base::fail("TcUrlSchemeEmpty");
    }
    return base::fail("TcUrlHostEmpty");
  }
  if (url->scheme().empty()) return base::fail("TcUrlSchemeEmpty");
  // Path and query of the tcUrl are dropped; completeStream() appends a path built from the app
  // and stream name.
  std::string origin = url->scheme() + "://" + url->host();
  if (!url->port().empty()) origin += ":" + url->port();
  return origin;
}

base::Status completeStream(const Command& cmd, const std::string& app, const std::string& tcUrl,
                            StreamInfo& info) {
  // args[0] is the command object, so the name is the second entry. If it is not a string,
  // streamName is left as it was. App "live" and name "cam" give the path "/live/cam".
  if (cmd.args.size() >= 2 && cmd.args[1].isString()) info.streamName = cmd.args[1].text;
  std::string path = "/" + app + "/" + info.streamName;
  if (auto st = checkRequestPath(path); !st) return st;
  auto origin = tcUrlOrigin(tcUrl);
  if (!origin) return tl::unexpected(origin.error());
  info.url = *origin + path;
  // Replaces nothing from connect: this is the id of publish or play, which the onStatus replies
  // must carry.
  info.transactionId = cmd.transactionId;
  return base::ok();
}

}  // namespace

// Accepts a path only if it has no control characters and every '%' is followed by two hex digits.
// Other characters, spaces included, pass unchanged.
base::Status checkRequestPath(const std::string& path) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and fail the
    // control character test.
    auto c = static_cast<unsigned char>(path[i]);
    if (c < 0x20 || c == 0x7F)
      return tl::unexpected(base::Error(fmt::format("parse \"{}\": invalid control character in URL", path)));
    if (c == '%') {
      // The length is tested first, so the digits are never read past the end. In "/a%4" the '%'
      // is at 2 and 2 + 2 reaches the size of 4; substr() then clips the reported escape to "%4".
      if (i + 2 >= path.size() || !std::isxdigit(static_cast<unsigned char>(path[i + 1])) ||
          !std::isxdigit(static_cast<unsigned char>(path[i + 2]))) {
        std::string esc = path.substr(i, 3);
        return tl::unexpected(base::Error(fmt::format("parse \"{}\": invalid URL escape \"{}\"", path, esc)));
      }
    }
  }
  return base::ok();
}

base::Result<StreamInfo> runCommandExchange(MessageChannel& ch) {
  auto connect = readCommand(ch);
  if (!connect) return tl::unexpected(connect.error());
  if (connect->name != "connect") return base::fail("FirstCommandNotConnect");
  // `obj` and `app` point into connect's arguments, so `connect` has to outlive their use.
  const AmfValue* obj = connect->object();
  if (obj == nullptr || !obj->isObject()) return base::fail("ConnectParamsInvalid");
  const AmfValue* app = obj->get("app");
  if (app == nullptr || !app->isString()) return base::fail("ConnectMissingApp");

  StreamInfo info;
  info.app = app->text;
  info.tcUrl = stringProp(*obj, "tcUrl", "tcurl");
  info.pageUrl = stringProp(*obj, "pageUrl", "pageurl");
  info.flashVer = stringProp(*obj, "flashVer", "flashver");
  // A missing or non-numeric value keeps the StreamInfo default, and the result is echoed in the
  // connect reply.
  if (const AmfValue* enc = obj->get("objectEncoding"); enc != nullptr && enc->isNumber())
    info.objectEncoding = enc->number;
  if (auto st = answerConnect(ch, *connect, info.objectEncoding); !st) return tl::unexpected(st.error());

  for (;;) {
    auto cmd = readCommand(ch);
    if (!cmd) return tl::unexpected(cmd.error());
    if (cmd->name == "createStream") {
      // Repeated createStream requests get the same id. A client that skips the request leaves
      // mediaStreamId at its default.
      info.mediaStreamId = kMediaStreamId;
      const V args[] = {V::null(), V::num(kMediaStreamId)};
      if (auto st = ch.sendCommand(kCommandCsid, 0, "_result", cmd->transactionId, args); !st)
        return tl::unexpected(st.error());
      if (auto st = ch.flush(); !st) return tl::unexpected(st.error());
    } else if (cmd->name == "publish" || cmd->name == "play") {
      bool publish = cmd->name == "publish";
      // Two arguments are the minimum: the command object and the stream name.
      if (cmd->args.size() < 2) return base::fail(publish ? "PublishParamsInvalid" : "PlayParamsInvalid");
      info.role = publish ? StreamInfo::Role::Publisher : StreamInfo::Role::Player;
      if (auto st = completeStream(*cmd, info.app, info.tcUrl, info); !st) return tl::unexpected(st.error());
      return info;
    }
    // releaseStream, FCPublish, _checkbw, ...: no reply.
  }
}

base::Status sendPublishStatus(MessageChannel& ch, const StreamInfo& info) {
  const V args[] = {V::null(), V::object({{"level", V::str("status")},
                                          {"code", V::str("NetStream.Publish.Start")},
                                          {"description", V::str("publish start")}})};
  if (auto st = ch.sendCommand(kStatusCsid, info.mediaStreamId, "onStatus", info.transactionId, args); !st)
    return st;
  return ch.flush();
}

// Sends the error status only; the channel is left open for the caller to deal with.
base::Status sendPublishRefusal(MessageChannel& ch, const StreamInfo& info) {
  const V args[] = {V::null(), V::object({{"level", V::str("error")},
                                          {"code", V::str("NetStream.Publish.BadName")},
                                          {"description", V::str("wrong stream key")}})};
  if (auto st = ch.sendCommand(kStatusCsid, info.mediaStreamId, "onStatus", info.transactionId, args); !st)
    return st;
  return ch.flush();
}

// The two user control events go first on the control stream, then three onStatus commands in the
// order of the table, all with the transaction id of play.
base::Status sendPlayStatus(MessageChannel& ch, const StreamInfo& info) {
  auto recorded = encodeUserControl(kStreamIsRecorded, info.mediaStreamId);
  auto begin = encodeUserControl(kStreamBegin, info.mediaStreamId);
  if (auto st = ch.send(kControlCsid, kUserControl, 0, recorded); !st) return st;
  if (auto st = ch.send(kControlCsid, kUserControl, 0, begin); !st) return st;
  const std::pair<const char*, const char*> statuses[] = {
      {"NetStream.Play.Reset", "play reset"},
      {"NetStream.Play.Start", "play start"},
      {"NetStream.Data.Start", "data start"},
  };
  for (const auto& [code, description] : statuses) {
    const V args[] = {V::null(), V::object({{"level", V::str("status")},
                                            {"code", V::str(code)},
                                            {"description", V::str(description)}})};
    if (auto st = ch.sendCommand(kStatusCsid, info.mediaStreamId, "onStatus", info.transactionId, args); !st)
      return st;
  }
  return ch.flush();
}

}  // namespace rtmp
