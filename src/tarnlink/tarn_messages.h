#pragma once
// The Tarn message set: the envelope, the fifteen message kinds with their
// data records, the type registry, and the JSON writer and reader.
//
// Records are plain values. Received messages travel as
// std::unique_ptr<MsgInterface>; receivers tell the kinds apart by their
// concrete type (dynamic_cast).

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

#include "base/result.h"

namespace tarnlink {

namespace detail {
class JsonOut;    // compact writer, see json_out.h
class JsonField;  // one received JSON value, see json_in.h
}  // namespace detail

// ---- shared records --------------------------------------------------------

struct Sdp {
  std::string sdpType;  // "type"
  std::string sdp;      // "sdp"
  bool operator==(const struct Sdp&) const = default;
};

using CallID = std::string;

struct Member {
  std::string clientID;                 // "cid"
  std::optional<std::string> platform;  // "p"
  bool operator==(const Member&) const = default;
};

struct Media {
  std::string mediaID;  // "mid"
  std::string playID;   // "playid"
  bool operator==(const Media&) const = default;
};

struct Dimension {
  std::int64_t width = 0;   // "w"
  std::int64_t height = 0;  // "h"
  std::int64_t x = 0;       // "x"
  std::int64_t y = 0;       // "y"
  bool operator==(const Dimension&) const = default;
};

// ---- data records ----------------------------------------------------------

struct MsgCallStartData {
  struct Sdp sdp;           // "sdp"
  std::string displayName;  // "display_name"
  bool operator==(const MsgCallStartData&) const = default;
};

struct MsgCallRejectedData {
  std::int64_t rejectCode = 0;  // "reject_code"
  bool operator==(const MsgCallRejectedData&) const = default;
};

struct MsgCallAcceptedData {
  tarnlink::CallID callID;  // "call_id"
  struct Sdp sdp;           // "sdp"
  bool operator==(const MsgCallAcceptedData&) const = default;
};

struct MsgSdpUpdateData {
  tarnlink::CallID callID;  // "call_id"
  struct Sdp sdp;           // "sdp"
  bool operator==(const MsgSdpUpdateData&) const = default;
};

struct MsgCallTerminateData {
  tarnlink::CallID callID;    // "call_id"
  std::int64_t termCode = 0;  // "term_code"
  bool operator==(const MsgCallTerminateData&) const = default;
};

struct MsgCallTerminatedData {
  tarnlink::CallID callID;    // "call_id"
  std::int64_t termCode = 0;  // "term_code"
  bool operator==(const MsgCallTerminatedData&) const = default;
};

// "sdp" comes before "call_id" in this one.
struct MsgCallResumeData {
  struct Sdp sdp;           // "sdp"
  tarnlink::CallID callID;  // "call_id"
  bool operator==(const MsgCallResumeData&) const = default;
};

struct MsgCallResumedData {
  tarnlink::CallID callID;  // "call_id"
  struct Sdp sdp;           // "sdp"
  bool operator==(const MsgCallResumedData&) const = default;
};

struct MsgChatData {
  tarnlink::CallID callID;  // "call_id"
  std::string clientID;     // "cid"
  std::string content;      // "content"
  std::string id;           // "id"
  std::string timestamp;    // "ts"
  bool operator==(const MsgChatData&) const = default;
};

struct MsgSetPresenterData {
  tarnlink::CallID callID;  // "call_id"
  bool on = false;          // "on"
  std::string clientID;     // "cid"
  bool operator==(const MsgSetPresenterData&) const = default;
};

struct MsgDesktopstreamingData {
  tarnlink::CallID callID;  // "call_id"
  bool on = false;          // "on"
  std::string clientID;     // "cid"
  bool operator==(const MsgDesktopstreamingData&) const = default;
};

struct MsgMuteVideoData {
  tarnlink::CallID callID;  // "call_id"
  bool on = false;          // "on"
  std::string clientID;     // "cid"
  bool operator==(const MsgMuteVideoData&) const = default;
};

struct MsgSourceUpdateData {
  tarnlink::CallID callID;                         // "call_id"
  std::vector<std::int64_t> audioSources;          // "asrc"
  std::vector<std::int64_t> videoSources;          // "vsrc"
  std::optional<bool> broadcast;                   // "bcast"
  std::vector<Dimension> dimensions;               // "dims"
  std::int64_t layout = 0;                         // "l"
  std::vector<std::string> sources;                // "src"
  std::optional<bool> textOverlay;                 // "tovl"
  std::optional<std::int64_t> presenterSrc;        // "psrc"
  std::optional<std::int64_t> desktopstreamerSrc;  // "dsrc"
  bool operator==(const MsgSourceUpdateData&) const = default;
};

struct MsgMemberlistData {
  tarnlink::CallID callID;       // "call_id"
  std::int64_t count = 0;        // "count"
  std::vector<Member> add;       // "add"
  std::vector<std::string> del;  // "del"
  std::vector<struct Media> media;  // "media"
  bool operator==(const MsgMemberlistData&) const = default;
};

struct MsgRecordingData {
  tarnlink::CallID callID;  // "call_id"
  bool active = false;      // "active"
  bool enabled = false;     // "enabled"
  bool operator==(const MsgRecordingData&) const = default;
};

// ---- envelope and interface ------------------------------------------------

class MsgInterface {
 public:
  virtual ~MsgInterface() = default;

  virtual std::string getFrom() const = 0;
  virtual std::string getMsgID() const = 0;
  virtual std::string getTo() const = 0;
  virtual std::string getType() const = 0;
  virtual void setFrom(std::string value) = 0;
  virtual void setTo(std::string value) = 0;

  // Hooks of the JSON writer and reader; every kind implements them.
  virtual void writeJson(detail::JsonOut& out) const = 0;
  virtual bool readJson(const detail::JsonField& object) = 0;

 protected:
  MsgInterface() = default;
  MsgInterface(const MsgInterface&) = default;
  MsgInterface& operator=(const MsgInterface&) = default;
};

struct MsgBase : MsgInterface {
  std::string type;   // "type"
  std::string msgID;  // "msg_id"
  std::string from;   // "from"
  std::string to;     // "to"

  std::string getFrom() const override { return from; }
  std::string getMsgID() const override { return msgID; }
  std::string getTo() const override { return to; }
  std::string getType() const override { return type; }
  void setFrom(std::string value) override { from = std::move(value); }
  void setTo(std::string value) override { to = std::move(value); }

 protected:
  MsgBase() = default;
  explicit MsgBase(std::string type) : type(std::move(type)) {}
};

// A message kind: the envelope followed by its data record ("data").
template <typename D>
struct MsgWithData : MsgBase {
  D data;

  void writeJson(detail::JsonOut& out) const override;
  bool readJson(const detail::JsonField& object) override;

 protected:
  using MsgBase::MsgBase;
};

// Each kind starts with its own type string in type; everything else empty.
#define TARNLINK_MSG_KIND(Name, TypeString)                 \
  struct Name final : MsgWithData<Name##Data> {             \
    static constexpr std::string_view kType = TypeString;   \
    Name() : MsgWithData(std::string(kType)) {}             \
  }

TARNLINK_MSG_KIND(MsgCallStart, "call_start");
TARNLINK_MSG_KIND(MsgCallRejected, "call_rejected");
TARNLINK_MSG_KIND(MsgCallAccepted, "call_accepted");
TARNLINK_MSG_KIND(MsgSdpUpdate, "sdp_update");
TARNLINK_MSG_KIND(MsgCallTerminate, "call_terminate");
TARNLINK_MSG_KIND(MsgCallTerminated, "call_terminated");
TARNLINK_MSG_KIND(MsgCallResume, "call_resume");
TARNLINK_MSG_KIND(MsgCallResumed, "call_resumed");
TARNLINK_MSG_KIND(MsgChat, "chat");
TARNLINK_MSG_KIND(MsgSetPresenter, "set_presenter");
TARNLINK_MSG_KIND(MsgDesktopstreaming, "desktopstreaming");
TARNLINK_MSG_KIND(MsgMuteVideo, "mute_video");
TARNLINK_MSG_KIND(MsgSourceUpdate, "source_update");
TARNLINK_MSG_KIND(MsgMemberlist, "memberlist");
TARNLINK_MSG_KIND(MsgRecording, "recording");

#undef TARNLINK_MSG_KIND

// ---- registry --------------------------------------------------------------

using MsgConstructor = std::unique_ptr<MsgInterface> (*)();

struct MsgTypeEntry {
  std::string_view type;
  MsgConstructor make;
};

// The fifteen kinds, in registration order; fixed at compile time.
const std::vector<MsgTypeEntry>& tarnMsgTypes();

// The constructor registered for `type` (exact match), or nothing.
std::optional<MsgConstructor> lookupMsgType(std::string_view type);

// ---- writing and reading ---------------------------------------------------

// Compact JSON, keys in field order, absent optionals left out, and
// "<", ">", "&", U+2028, U+2029 escaped as \u003c, \u003e, \u0026, \u2028,
// \u2029. Never fails for the records above; the Result is the writer's
// contract with sendMsg.
base::Result<std::string> writeMsg(const MsgInterface& msg);

enum class ReadFailureKind {
  EnvelopeUnreadable,  // not one JSON object, or an envelope key is not a string
  TypeNotRegistered,   // "type" names no registered kind
  BodyUnreadable,      // a value of the wrong JSON kind somewhere in the message
};

struct ReadFailure {
  ReadFailureKind kind;
  std::string detail;  // the reader's error text, or the type string; empty for BodyUnreadable
};

using ReadResult = tl::expected<std::unique_ptr<MsgInterface>, ReadFailure>;

// Reads one received text: first as an envelope, then, with the kind that
// "type" names, as a whole message. Keys match exactly or, failing that,
// without regard to letter case; null counts as absent; "data" may be missing.
ReadResult readMsg(std::string_view text);

}  // namespace tarnlink
