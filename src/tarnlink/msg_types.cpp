// The registry of message kinds.

#include "tarnlink/tarn_messages.h"

namespace tarnlink {

namespace {

template <typename M>
std::unique_ptr<MsgInterface> make() {
  return std::make_unique<M>();
}

// Pairs a kind's wire name with a plain function pointer that creates an empty message of it.
template <typename M>
MsgTypeEntry entry() {
  return MsgTypeEntry{M::kType, &make<M>};
}

}  // namespace

const std::vector<MsgTypeEntry>& tarnMsgTypes() {
  // Built once, on the first call, and shared afterwards. A kind left out of this list can still
  // be written, but readMsg refuses it as TypeNotRegistered.
  static const std::vector<MsgTypeEntry> types = {
      entry<MsgCallStart>(),     entry<MsgCallRejected>(),     entry<MsgCallAccepted>(),
      entry<MsgSdpUpdate>(),     entry<MsgCallTerminate>(),    entry<MsgCallTerminated>(),
      entry<MsgCallResume>(),    entry<MsgCallResumed>(),      entry<MsgChat>(),
      entry<MsgSetPresenter>(),  entry<MsgDesktopstreaming>(), entry<MsgMuteVideo>(),
      entry<MsgSourceUpdate>(),  entry<MsgMemberlist>(),       entry<MsgRecording>(),
  };
  return types;
}

std::optional<MsgConstructor> lookupMsgType(std::string_view type) {
  for (const auto& e : tarnMsgTypes())
    if (e.type == type) return e.make;
  return std::nullopt;
}

}  // namespace tarnlink
