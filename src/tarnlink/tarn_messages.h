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
  std::string SdpType;  // "type"
  std::string Sdp;      // "sdp"
  bool operator==(const struct Sdp&) const = default;
};

using CallID = std::string;

struct Member {
  std::string ClientID;                 // "cid"
  std::optional<std::string> Platform;  // "p"
  bool operator==(const Member&) const = default;
};

struct Media {
  std::string MediaID;  // "mid"
  std::string PlayID;   // "playid"
  bool operator==(const Media&) const = default;
};

struct Dimension {
  std::int64_t Width = 0;   // "w"
  std::int64_t Height = 0;  // "h"
  std::int64_t X = 0;       // "x"
  std::int64_t Y = 0;       // "y"
  bool operator==(const Dimension&) const = default;
};

// ---- data records ----------------------------------------------------------

struct MsgCallStartData {
  struct Sdp Sdp;           // "sdp"
  std::string DisplayName;  // "display_name"
  bool operator==(const MsgCallStartData&) const = default;
};

struct MsgCallRejectedData {
  std::int64_t RejectCode = 0;  // "reject_code"
  bool operator==(const MsgCallRejectedData&) const = default;
};

struct MsgCallAcceptedData {
  tarnlink::CallID CallID;  // "call_id"
  struct Sdp Sdp;           // "sdp"
  bool operator==(const MsgCallAcceptedData&) const = default;
};

struct MsgSdpUpdateData {
  tarnlink::CallID CallID;  // "call_id"
  struct Sdp Sdp;           // "sdp"
  bool operator==(const MsgSdpUpdateData&) const = default;
};

struct MsgCallTerminateData {
  tarnlink::CallID CallID;    // "call_id"
  std::int64_t TermCode = 0;  // "term_code"
  bool operator==(const MsgCallTerminateData&) const = default;
};

struct MsgCallTerminatedData {
  tarnlink::CallID CallID;    // "call_id"
  std::int64_t TermCode = 0;  // "term_code"
  bool operator==(const MsgCallTerminatedData&) const = default;
};

// "sdp" comes before "call_id" in this one.
struct MsgCallResumeData {
  struct Sdp Sdp;           // "sdp"
  tarnlink::CallID CallID;  // "call_id"
  bool operator==(const MsgCallResumeData&) const = default;
};

struct MsgCallResumedData {
  tarnlink::CallID CallID;  // "call_id"
  struct Sdp Sdp;           // "sdp"
  bool operator==(const MsgCallResumedData&) const = default;
};

struct MsgChatData {
  tarnlink::CallID CallID;  // "call_id"
  std::string ClientID;     // "cid"
  std::string Content;      // "content"
  std::string ID;           // "id"
  std::string Timestamp;    // "ts"
  bool operator==(const MsgChatData&) const = default;
};

struct MsgSetPresenterData {
  tarnlink::CallID CallID;  // "call_id"
  bool On = false;          // "on"
  std::string ClientID;     // "cid"
  bool operator==(const MsgSetPresenterData&) const = default;
};

struct MsgDesktopstreamingData {
  tarnlink::CallID CallID;  // "call_id"
  bool On = false;          // "on"
  std::string ClientID;     // "cid"
  bool operator==(const MsgDesktopstreamingData&) const = default;
};

struct MsgMuteVideoData {
  tarnlink::CallID CallID;  // "call_id"
  bool On = false;          // "on"
  std::string ClientID;     // "cid"
  bool operator==(const MsgMuteVideoData&) const = default;
};

struct MsgSourceUpdateData {
  tarnlink::CallID CallID;                         // "call_id"
  std::vector<std::int64_t> AudioSources;          // "asrc"
  std::vector<std::int64_t> VideoSources;          // "vsrc"
  std::optional<bool> Broadcast;                   // "bcast"
  std::vector<Dimension> Dimensions;               // "dims"
  std::int64_t Layout = 0;                         // "l"
  std::vector<std::string> Sources;                // "src"
  std::optional<bool> TextOverlay;                 // "tovl"
  std::optional<std::int64_t> PresenterSrc;        // "psrc"
  std::optional<std::int64_t> DesktopstreamerSrc;  // "dsrc"
  bool operator==(const MsgSourceUpdateData&) const = default;
};

struct MsgMemberlistData {
  tarnlink::CallID CallID;       // "call_id"
  std::int64_t Count = 0;        // "count"
  std::vector<Member> Add;       // "add"
  std::vector<std::string> Del;  // "del"
  std::vector<struct Media> Media;  // "media"
  bool operator==(const MsgMemberlistData&) const = default;
};

struct MsgRecordingData {
  tarnlink::CallID CallID;  // "call_id"
  bool Active = false;      // "active"
  bool Enabled = false;     // "enabled"
  bool operator==(const MsgRecordingData&) const = default;
};

// ---- envelope and interface ------------------------------------------------

class MsgInterface {
 public:
  virtual ~MsgInterface() = default;

  virtual std::string GetFrom() const = 0;
  virtual std::string GetMsgID() const = 0;
  virtual std::string GetTo() const = 0;
  virtual std::string GetType() const = 0;
  virtual void SetFrom(std::string from) = 0;
  virtual void SetTo(std::string to) = 0;

  // Hooks of the JSON writer and reader; every kind implements them.
  virtual void writeJson(detail::JsonOut& out) const = 0;
  virtual bool readJson(const detail::JsonField& object) = 0;

 protected:
  MsgInterface() = default;
  MsgInterface(const MsgInterface&) = default;
  MsgInterface& operator=(const MsgInterface&) = default;
};

struct MsgBase : MsgInterface {
  std::string Type;   // "type"
  std::string MsgID;  // "msg_id"
  std::string From;   // "from"
  std::string To;     // "to"

  std::string GetFrom() const override { return From; }
  std::string GetMsgID() const override { return MsgID; }
  std::string GetTo() const override { return To; }
  std::string GetType() const override { return Type; }
  void SetFrom(std::string from) override { From = std::move(from); }
  void SetTo(std::string to) override { To = std::move(to); }

 protected:
  MsgBase() = default;
  explicit MsgBase(std::string type) : Type(std::move(type)) {}
};

// A message kind: the envelope followed by its data record ("data").
template <typename D>
struct MsgWithData : MsgBase {
  D Data;

  void writeJson(detail::JsonOut& out) const override;
  bool readJson(const detail::JsonField& object) override;

 protected:
  using MsgBase::MsgBase;
};

// Each kind starts with its own type string in Type; everything else empty.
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
const std::vector<MsgTypeEntry>& TarnMsgTypes();

// The constructor registered for `type` (exact match), or nothing.
std::optional<MsgConstructor> LookupMsgType(std::string_view type);

// ---- writing and reading ---------------------------------------------------

// Compact JSON, keys in field order, absent optionals left out, and
// "<", ">", "&", U+2028, U+2029 escaped as \u003c, \u003e, \u0026, \u2028,
// \u2029. Never fails for the records above; the Result is the writer's
// contract with SendMsg.
base::Result<std::string> WriteMsg(const MsgInterface& msg);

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
ReadResult ReadMsg(std::string_view text);

}  // namespace tarnlink
