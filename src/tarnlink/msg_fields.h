#pragma once
// The one table of JSON keys: every record's fields in wire order. The writer
// and the reader both walk these, so key order and names live in one place.

#include <concepts>
#include <type_traits>

#include "tarnlink/tarn_messages.h"

namespace tarnlink::detail {

// Matches T and const T, so one table serves writing (const) and reading.
template <typename T, typename U>
concept Like = std::same_as<std::remove_const_t<T>, U>;

template <Like<MsgBase> T>
void visitEnvelope(auto& v, T& m) {
  v("type", m.type);
  v("msg_id", m.msgID);
  v("from", m.from);
  v("to", m.to);
}

void visitFields(auto& v, Like<Sdp> auto& d) {
  v("type", d.sdpType);
  v("sdp", d.sdp);
}

void visitFields(auto& v, Like<Member> auto& d) {
  v("cid", d.clientID);
  v("p", d.platform);
}

void visitFields(auto& v, Like<Media> auto& d) {
  v("mid", d.mediaID);
  v("playid", d.playID);
}

void visitFields(auto& v, Like<Dimension> auto& d) {
  v("w", d.width);
  v("h", d.height);
  v("x", d.x);
  v("y", d.y);
}

void visitFields(auto& v, Like<MsgCallStartData> auto& d) {
  v("sdp", d.sdp);
  v("display_name", d.displayName);
}

void visitFields(auto& v, Like<MsgCallRejectedData> auto& d) { v("reject_code", d.rejectCode); }

void visitFields(auto& v, Like<MsgCallAcceptedData> auto& d) {
  v("call_id", d.callID);
  v("sdp", d.sdp);
}

void visitFields(auto& v, Like<MsgSdpUpdateData> auto& d) {
  v("call_id", d.callID);
  v("sdp", d.sdp);
}

void visitFields(auto& v, Like<MsgCallTerminateData> auto& d) {
  v("call_id", d.callID);
  v("term_code", d.termCode);
}

void visitFields(auto& v, Like<MsgCallTerminatedData> auto& d) {
  v("call_id", d.callID);
  v("term_code", d.termCode);
}

void visitFields(auto& v, Like<MsgCallResumeData> auto& d) {
  v("sdp", d.sdp);
  v("call_id", d.callID);
}

void visitFields(auto& v, Like<MsgCallResumedData> auto& d) {
  v("call_id", d.callID);
  v("sdp", d.sdp);
}

void visitFields(auto& v, Like<MsgChatData> auto& d) {
  v("call_id", d.callID);
  v("cid", d.clientID);
  v("content", d.content);
  v("id", d.id);
  v("ts", d.timestamp);
}

// set_presenter, desktopstreaming and mute_video share one shape.
template <typename T>
  requires Like<T, MsgSetPresenterData> || Like<T, MsgDesktopstreamingData> ||
           Like<T, MsgMuteVideoData>
void visitFields(auto& v, T& d) {
  v("call_id", d.callID);
  v("on", d.on);
  v("cid", d.clientID);
}

void visitFields(auto& v, Like<MsgSourceUpdateData> auto& d) {
  v("call_id", d.callID);
  v("asrc", d.audioSources);
  v("vsrc", d.videoSources);
  v("bcast", d.broadcast);
  v("dims", d.dimensions);
  v("l", d.layout);
  v("src", d.sources);
  v("tovl", d.textOverlay);
  v("psrc", d.presenterSrc);
  v("dsrc", d.desktopstreamerSrc);
}

void visitFields(auto& v, Like<MsgMemberlistData> auto& d) {
  v("call_id", d.callID);
  v("count", d.count);
  v("add", d.add);
  v("del", d.del);
  v("media", d.media);
}

void visitFields(auto& v, Like<MsgRecordingData> auto& d) {
  v("call_id", d.callID);
  v("active", d.active);
  v("enabled", d.enabled);
}

// Every data record type, for the explicit instantiations of the per-kind
// writer and reader hooks.
#define TARNLINK_FOR_EACH_DATA(X)                                                       \
  X(MsgCallStartData) X(MsgCallRejectedData) X(MsgCallAcceptedData) X(MsgSdpUpdateData) \
  X(MsgCallTerminateData) X(MsgCallTerminatedData) X(MsgCallResumeData)                 \
  X(MsgCallResumedData) X(MsgChatData) X(MsgSetPresenterData) X(MsgDesktopstreamingData) \
  X(MsgMuteVideoData) X(MsgSourceUpdateData) X(MsgMemberlistData) X(MsgRecordingData)

}  // namespace tarnlink::detail
