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
  v("type", m.Type);
  v("msg_id", m.MsgID);
  v("from", m.From);
  v("to", m.To);
}

void visitFields(auto& v, Like<Sdp> auto& d) {
  v("type", d.SdpType);
  v("sdp", d.Sdp);
}

void visitFields(auto& v, Like<Member> auto& d) {
  v("cid", d.ClientID);
  v("p", d.Platform);
}

void visitFields(auto& v, Like<Media> auto& d) {
  v("mid", d.MediaID);
  v("playid", d.PlayID);
}

void visitFields(auto& v, Like<Dimension> auto& d) {
  v("w", d.Width);
  v("h", d.Height);
  v("x", d.X);
  v("y", d.Y);
}

void visitFields(auto& v, Like<MsgCallStartData> auto& d) {
  v("sdp", d.Sdp);
  v("display_name", d.DisplayName);
}

void visitFields(auto& v, Like<MsgCallRejectedData> auto& d) { v("reject_code", d.RejectCode); }

void visitFields(auto& v, Like<MsgCallAcceptedData> auto& d) {
  v("call_id", d.CallID);
  v("sdp", d.Sdp);
}

void visitFields(auto& v, Like<MsgSdpUpdateData> auto& d) {
  v("call_id", d.CallID);
  v("sdp", d.Sdp);
}

void visitFields(auto& v, Like<MsgCallTerminateData> auto& d) {
  v("call_id", d.CallID);
  v("term_code", d.TermCode);
}

void visitFields(auto& v, Like<MsgCallTerminatedData> auto& d) {
  v("call_id", d.CallID);
  v("term_code", d.TermCode);
}

void visitFields(auto& v, Like<MsgCallResumeData> auto& d) {
  v("sdp", d.Sdp);
  v("call_id", d.CallID);
}

void visitFields(auto& v, Like<MsgCallResumedData> auto& d) {
  v("call_id", d.CallID);
  v("sdp", d.Sdp);
}

void visitFields(auto& v, Like<MsgChatData> auto& d) {
  v("call_id", d.CallID);
  v("cid", d.ClientID);
  v("content", d.Content);
  v("id", d.ID);
  v("ts", d.Timestamp);
}

// set_presenter, desktopstreaming and mute_video share one shape.
template <typename T>
  requires Like<T, MsgSetPresenterData> || Like<T, MsgDesktopstreamingData> ||
           Like<T, MsgMuteVideoData>
void visitFields(auto& v, T& d) {
  v("call_id", d.CallID);
  v("on", d.On);
  v("cid", d.ClientID);
}

void visitFields(auto& v, Like<MsgSourceUpdateData> auto& d) {
  v("call_id", d.CallID);
  v("asrc", d.AudioSources);
  v("vsrc", d.VideoSources);
  v("bcast", d.Broadcast);
  v("dims", d.Dimensions);
  v("l", d.Layout);
  v("src", d.Sources);
  v("tovl", d.TextOverlay);
  v("psrc", d.PresenterSrc);
  v("dsrc", d.DesktopstreamerSrc);
}

void visitFields(auto& v, Like<MsgMemberlistData> auto& d) {
  v("call_id", d.CallID);
  v("count", d.Count);
  v("add", d.Add);
  v("del", d.Del);
  v("media", d.Media);
}

void visitFields(auto& v, Like<MsgRecordingData> auto& d) {
  v("call_id", d.CallID);
  v("active", d.Active);
  v("enabled", d.Enabled);
}

// Every data record type, for the explicit instantiations of the per-kind
// writer and reader hooks.
#define TARNLINK_FOR_EACH_DATA(X)                                                       \
  X(MsgCallStartData) X(MsgCallRejectedData) X(MsgCallAcceptedData) X(MsgSdpUpdateData) \
  X(MsgCallTerminateData) X(MsgCallTerminatedData) X(MsgCallResumeData)                 \
  X(MsgCallResumedData) X(MsgChatData) X(MsgSetPresenterData) X(MsgDesktopstreamingData) \
  X(MsgMuteVideoData) X(MsgSourceUpdateData) X(MsgMemberlistData) X(MsgRecordingData)

}  // namespace tarnlink::detail
