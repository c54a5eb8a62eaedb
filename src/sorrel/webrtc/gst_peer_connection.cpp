// The peer connection on GStreamer's webrtcbin.
//
// One pipeline holds webrtcbin, whose sink pads the local tracks push into,
// and a fakesink per remote track. webrtcbin's callbacks only record or
// post: every handler of ours runs on an EventQueue thread, and every wait on
// a GstPromise happens on the caller's thread (see gst_promise.h).

#include <algorithm>
#include <cctype>
#include <mutex>
#include <string_view>

#include "base/random.h"
#include "rtp/rtcp_feedback.h"
#include "sorrel/webrtc/event_queue.h"
#include "sorrel/webrtc/gst_data_channel.h"
#include "sorrel/webrtc/gst_local_track.h"
#include "sorrel/webrtc/gst_promise.h"
#include "sorrel/webrtc/gst_ptr.h"
#include "sorrel/webrtc/gst_remote_track.h"
#include "sorrel/webrtc/gst_sdp_edits.h"
#include "sorrel/webrtc/ice_server_urls.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::webrtc {

namespace {

// ICE states, tracks and negotiation events; a handful per call.
constexpr std::size_t kEventCapacity = 64;

IceConnectionState fromGst(GstWebRTCICEConnectionState state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW: return IceConnectionState::New;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING: return IceConnectionState::Checking;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED: return IceConnectionState::Connected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED: return IceConnectionState::Completed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED: return IceConnectionState::Failed;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED: return IceConnectionState::Disconnected;
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED: return IceConnectionState::Closed;
  }
  return IceConnectionState::New;
}

// Feedback that webrtcbin writes from caps fields; anything else is added to
// the SDP by hand.
const char* capsFieldFor(const RtcpFeedback& fb) {
  if (fb.type == "nack" && fb.parameter.empty()) return "rtcp-fb-nack";
  if (fb.type == "nack" && fb.parameter == "pli") return "rtcp-fb-nack-pli";
  if (fb.type == "ccm" && fb.parameter == "fir") return "rtcp-fb-ccm-fir";
  if (fb.type == "transport-cc" && fb.parameter.empty()) return "rtcp-fb-transport-cc";
  return nullptr;
}

std::string upper(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::toupper(c); });
  return out;
}

std::string encodingName(const Codec& codec) {
  const auto slash = codec.mimeType.find('/');
  return slash == std::string::npos ? std::string() : codec.mimeType.substr(slash + 1);
}

std::vector<std::string> sdpOnlyFeedback(const Codec& codec) {
  std::vector<std::string> out;
  for (const auto& fb : codec.feedback) {
    if (capsFieldFor(fb) == nullptr) out.push_back(fb.parameter.empty() ? fb.type : fb.type + " " + fb.parameter);
  }
  return out;
}

// The header extension ids our simulcast offers map (one-byte form).
constexpr int kMidExtensionId = 1;
constexpr int kRtpStreamIdExtensionId = 2;
constexpr std::size_t kMaxSimulcastLayers = 4;
constexpr std::size_t kMaxRidLength = 16;  // what a one-byte header extension holds

bool validRid(const std::string& rid) {
  return !rid.empty() && rid.size() <= kMaxRidLength && std::all_of(rid.begin(), rid.end(), [](unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '_';
  });
}

base::Status checkRids(const TrackInit& init) {
  const auto& rids = init.simulcastRids;
  if (rids.empty()) return base::ok();
  if (rids.size() < 2 || rids.size() > kMaxSimulcastLayers) {
    return base::failf("track %s: simulcast needs 2 to %d rids", init.id, static_cast<int>(kMaxSimulcastLayers));
  }
  for (std::size_t i = 0; i < rids.size(); ++i) {
    if (!validRid(rids[i]) || std::find(rids.begin(), rids.begin() + i, rids[i]) != rids.begin() + i) {
      return base::failf("track %s: invalid simulcast rid %d", init.id, static_cast<int>(i + 1));
    }
  }
  return base::ok();
}

// The RTP caps of a local track: its one codec (the encoding name in upper
// case, as GStreamer compares it with caps made from a remote SDP), its SSRC, and the feedback
// webrtcbin would otherwise add on its own ("ccm fir", "transport-cc")
// switched off unless asked for. With simulcast rids, the fields from which
// webrtcbin writes "a=rid:<rid> send", "a=simulcast:send <rids>" and the
// extmap lines of the mid and rtp-stream-id extensions.
base::Result<CapsPtr> rtpCaps(const Codec& codec, std::uint32_t ssrc, const std::vector<std::string>& rids = {}) {
  const auto slash = codec.mimeType.find('/');
  if (slash == std::string::npos || slash == 0 || slash + 1 == codec.mimeType.size()) {
    return base::failf("invalid codec MIME type: %s", codec.mimeType);
  }
  const std::string media = codec.mimeType.substr(0, slash);
  const std::string encoding = codec.mimeType.substr(slash + 1);
  StructurePtr s(gst_structure_new("application/x-rtp", "media", G_TYPE_STRING, media.c_str(), "encoding-name",
                                   G_TYPE_STRING, upper(encoding).c_str(), "payload", G_TYPE_INT,
                                   static_cast<int>(codec.payloadType), "clock-rate", G_TYPE_INT,
                                   static_cast<int>(codec.clockRate), "ssrc", G_TYPE_UINT, ssrc, "rtcp-fb-ccm-fir",
                                   G_TYPE_BOOLEAN, FALSE, "rtcp-fb-transport-cc", G_TYPE_BOOLEAN, FALSE, nullptr));
  if (codec.channels != 0) {
    const std::string channels = std::to_string(codec.channels);
    gst_structure_set(s.get(), "encoding-params", G_TYPE_STRING, channels.c_str(), nullptr);
  }
  for (const auto& fb : codec.feedback) {
    if (const char* field = capsFieldFor(fb)) gst_structure_set(s.get(), field, G_TYPE_BOOLEAN, TRUE, nullptr);
  }
  if (!rids.empty()) {
    std::string streams;
    for (const auto& rid : rids) {
      gst_structure_set(s.get(), ("rid-" + rid).c_str(), G_TYPE_STRING, "send", nullptr);
      streams += (streams.empty() ? "" : ";") + rid;
    }
    gst_structure_set(s.get(), "a-simulcast", G_TYPE_STRING, ("send " + streams).c_str(), nullptr);
    gst_structure_set(s.get(), ("extmap-" + std::to_string(kMidExtensionId)).c_str(), G_TYPE_STRING, kMidUri,
                      ("extmap-" + std::to_string(kRtpStreamIdExtensionId)).c_str(), G_TYPE_STRING, kRtpStreamIdUri,
                      nullptr);
  }
  CapsPtr caps(gst_caps_new_empty());
  gst_caps_append_structure(caps.get(), s.release());
  return caps;
}

// libnice looks for a UPnP gateway to map ports on and holds "gathering
// complete" back for its upnp-timeout (200 ms) when none answers, which is
// always the case here: addresses come from the host and the room's STUN and
// TURN servers.
void disableUpnp(GstElement* webrtcbin) {
  GstObject* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  GObject* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp") != nullptr) {
    g_object_set(agent, "upnp", FALSE, nullptr);
  }
  if (agent != nullptr) g_object_unref(agent);
  gst_object_unref(ice);
}

// libnice keeps a selected pair alive with binding indications, which need
// no answer, so a peer that has gone (or a path that is black-holed) is
// never noticed and ICE stays "connected" for ever. Binding requests as
// keepalives time out instead and fail the component, which webrtcbin
// reports as ICE "failed".
void checkKeepalives(GstElement* webrtcbin) {
  GstObject* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  GObject* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) g_object_get(ice, "agent", &agent, nullptr);
  if (agent != nullptr && g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "keepalive-conncheck") != nullptr) {
    g_object_set(agent, "keepalive-conncheck", TRUE, nullptr);
  }
  if (agent != nullptr) g_object_unref(agent);
  gst_object_unref(ice);
}

GstBusSyncReply dropBusMessage(GstBus*, GstMessage*, gpointer) {
  // Nobody reads this bus; dropping keeps it from growing.
  return GST_BUS_DROP;
}

class WebrtcbinPeerConnection final : public PeerConnection {
 public:
  WebrtcbinPeerConnection() = default;
  WebrtcbinPeerConnection(const WebrtcbinPeerConnection&) = delete;
  WebrtcbinPeerConnection& operator=(const WebrtcbinPeerConnection&) = delete;
  ~WebrtcbinPeerConnection() override { close(); }

  base::Status build(const PeerConnectionConfig& config);

  base::Result<SessionDescription> createOffer() override { return create(SdpType::Offer); }
  base::Result<SessionDescription> createAnswer() override { return create(SdpType::Answer); }
  base::Status setLocalDescription(const SessionDescription& description) override {
    return setDescription("set-local-description", description, false);
  }
  base::Status setRemoteDescription(const SessionDescription& description) override {
    return setDescription("set-remote-description", description, true);
  }
  base::Result<std::string> localDescriptionText() override;
  base::CancelToken gatheringComplete() override;

  void setIceConnectionStateHandler(IceStateHandler handler) override {
    std::lock_guard lk(mu_);
    iceStateHandler_ = std::move(handler);
  }
  void setTrackHandler(TrackHandler handler) override {
    std::lock_guard lk(mu_);
    trackHandler_ = std::move(handler);
  }
  void setNegotiationNeededHandler(std::function<void()> handler) override {
    std::lock_guard lk(mu_);
    negotiationNeededHandler_ = std::move(handler);
  }

  std::vector<std::shared_ptr<LocalTrack>> localTracks() const override {
    return {tracks_.begin(), tracks_.end()};
  }
  std::shared_ptr<DataChannel> dataChannel() const override { return dataChannel_; }

  void close() override;

 private:
  base::Status addTrack(const TrackInit& init);
  base::Result<SessionDescription> create(SdpType type);
  base::Status setDescription(const char* action, const SessionDescription& description, bool remote);
  void afterDescription();
  void adoptOfferedPayloadTypes(const GstSDPMessage* offer);
  // The section of the track at `index` in `sdp`, by mid or else by position.
  const GstSDPMedia* trackSection(const GstSDPMessage* sdp, std::size_t index) const;
  // Per track: the RTX payload type `sdp` pairs with the track's codec.
  std::vector<std::optional<std::uint8_t>> rtxPayloadTypes(const GstSDPMessage* sdp) const;
  void watchRetransmissionRequests();
  void watchReceiverFeedback(GObject* session);
  void allowRepeatedPackets();
  void watchTransports();
  void updateTrackGates();

  static void onIceConnectionState(GstElement*, GParamSpec*, gpointer self);
  static void onIceGatheringState(GstElement*, GParamSpec*, gpointer self);
  static void onNegotiationNeeded(GstElement*, gpointer self);
  static void onPadAdded(GstElement*, GstPad* pad, gpointer self);
  static void onTransportState(GstWebRTCDTLSTransport*, GParamSpec*, gpointer self);
  static GstPadProbeReturn onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer self);
  static void onReceivingRtcp(GObject*, GstBuffer* buffer, gpointer self);

  base::CancelToken closed_;  // fires once on close()
  GstPtr<GstElement> pipeline_;
  GstElement* webrtcbin_ = nullptr;  // owned by the pipeline
  std::vector<std::shared_ptr<WebrtcbinLocalTrack>> tracks_;
  std::vector<std::vector<std::string>> trackSdpFeedback_;  // per track: rtcp-fb written by hand
  std::vector<std::uint8_t> trackPayloadTypes_;
  std::vector<std::string> trackEncodingNames_;  // spelled as configured ("opus")
  std::vector<Codec> trackCodecs_;
  std::vector<std::vector<std::string>> trackRids_;  // per track: the simulcast offered
  std::vector<std::string> disabledMids_;  // of the remote offer in force; the answer keeps them disabled
  std::vector<std::optional<std::uint8_t>> offeredRtx_;  // per track, by the remote offer in force
  // The RTP sessions' send pads, where NACKs come up as retransmission
  // requests; probed once each. Touched by description calls and close().
  std::vector<std::pair<GstPtr<GstPad>, gulong>> nackProbes_;
  // The RTP sessions whose incoming RTCP we read for the tracks' receiver
  // feedback; connected once each, like the probes.
  std::vector<std::pair<GObjectPtr<GObject>, gulong>> rtcpWatches_;
  std::shared_ptr<WebrtcbinDataChannel> dataChannel_;
  std::chrono::milliseconds rtcpInterval_{1000};

  mutable std::mutex mu_;
  bool closing_ = false;
  IceStateHandler iceStateHandler_;
  TrackHandler trackHandler_;
  std::function<void()> negotiationNeededHandler_;
  base::CancelToken gathered_;  // replaced when a new gathering starts
  IceConnectionState lastIceState_ = IceConnectionState::New;
  std::optional<std::string> dtlsRole_;  // ours, once the first answer is applied
  std::vector<GObjectPtr<GstWebRTCDTLSTransport>> watchedTransports_;
  std::vector<std::shared_ptr<WebrtcbinRemoteTrack>> remoteTracks_;

  EventQueue events_{kEventCapacity};
};

base::Status WebrtcbinPeerConnection::build(const PeerConnectionConfig& config) {
  gathered_ = closed_.withCancel();
  rtcpInterval_ = config.rtcpReportInterval;

  auto ice = toWebrtcbinIceSettings(config.iceServers);
  if (!ice) return tl::unexpected(ice.error());

  pipeline_.reset(GST_ELEMENT(gst_object_ref_sink(gst_pipeline_new(nullptr))));
  {
    GstPtr<GstBus> bus(gst_pipeline_get_bus(GST_PIPELINE(pipeline_.get())));
    gst_bus_set_sync_handler(bus.get(), dropBusMessage, nullptr, nullptr);
  }
  webrtcbin_ = gst_element_factory_make("webrtcbin", nullptr);
  if (webrtcbin_ == nullptr) return base::fail("GStreamer element webrtcbin is not available");
  gst_bin_add(GST_BIN(pipeline_.get()), webrtcbin_);
  // One transport for everything; no renegotiation is ever started by us.
  g_object_set(webrtcbin_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  disableUpnp(webrtcbin_);
  checkKeepalives(webrtcbin_);
  if (!ice->stunServer.empty()) g_object_set(webrtcbin_, "stun-server", ice->stunServer.c_str(), nullptr);
  for (std::size_t i = 0; i < ice->turnServers.size(); ++i) {
    gboolean added = FALSE;
    g_signal_emit_by_name(webrtcbin_, "add-turn-server", ice->turnServers[i].c_str(), &added);
    // The error names the server's position, never the URL with credentials.
    if (!added) return base::failf("invalid TURN server (entry %d)", static_cast<int>(i + 1));
  }

  for (const auto& track : config.tracks) {
    if (auto st = addTrack(track); !st) return st;
  }

  g_signal_connect(webrtcbin_, "notify::ice-connection-state", G_CALLBACK(onIceConnectionState), this);
  g_signal_connect(webrtcbin_, "notify::ice-gathering-state", G_CALLBACK(onIceGatheringState), this);
  g_signal_connect(webrtcbin_, "on-negotiation-needed", G_CALLBACK(onNegotiationNeeded), this);
  g_signal_connect(webrtcbin_, "pad-added", G_CALLBACK(onPadAdded), this);

  if (gst_element_set_state(pipeline_.get(), GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
    return base::fail("failed to start the WebRTC pipeline");
  }
  for (const auto& track : tracks_) track->start();

  // Created after PLAYING and before the first offer, so the offer carries
  // the application section.
  if (config.dataChannel) {
    const auto& dc = *config.dataChannel;
    StructurePtr options(gst_structure_new("options", "ordered", G_TYPE_BOOLEAN, dc.ordered, "negotiated",
                                           G_TYPE_BOOLEAN, dc.negotiated, "id", G_TYPE_INT,
                                           static_cast<int>(dc.id), "protocol", G_TYPE_STRING, "", nullptr));
    GstWebRTCDataChannel* channel = nullptr;
    g_signal_emit_by_name(webrtcbin_, "create-data-channel", dc.label.c_str(), options.get(), &channel);
    if (channel == nullptr) return base::failf("failed to create data channel %s", dc.label);
    dataChannel_ = std::make_shared<WebrtcbinDataChannel>(dc.label, channel);
  }
  return base::ok();
}

base::Status WebrtcbinPeerConnection::addTrack(const TrackInit& init) {
  if (auto st = checkRids(init); !st) return st;
  // Every stream of the peer connection its own SSRC.
  std::vector<std::uint32_t> taken;
  for (const auto& t : tracks_) {
    taken.push_back(t->ssrc());
    if (t->rtxSsrc()) taken.push_back(*t->rtxSsrc());
    for (const auto& layer : t->layers()) taken.push_back(layer->ssrc());
  }
  auto freshSsrc = [&taken] {
    std::uint32_t ssrc;
    do {
      ssrc = base::cryptoRandomU32();
    } while (std::find(taken.begin(), taken.end(), ssrc) != taken.end());
    taken.push_back(ssrc);
    return ssrc;
  };
  const std::uint32_t ssrc = freshSsrc();
  auto caps = rtpCaps(init.codec, ssrc, init.simulcastRids);
  if (!caps) return tl::unexpected(caps.error());

  // Requesting the sink pad creates the transceiver; configuring that one
  // (rather than add-transceiver) keeps one media section per track.
  GstPtr<GstPad> sink(gst_element_request_pad_simple(webrtcbin_, "sink_%u"));
  if (!sink) return base::failf("failed to add track %s", init.id);
  GstWebRTCRTPTransceiver* raw = nullptr;
  g_object_get(sink.get(), "transceiver", &raw, nullptr);
  GstPtr<GstWebRTCRTPTransceiver> transceiver(raw);
  if (!transceiver) return base::failf("failed to add track %s", init.id);
  g_object_set(transceiver.get(), "codec-preferences", caps->get(), "direction",
               GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDRECV, nullptr);
  // webrtcbin announces "msid:<stream> <transceiver name>".
  g_object_set(sink.get(), "msid", init.streamId.c_str(), nullptr);
  gst_object_set_name(GST_OBJECT(transceiver.get()), init.id.c_str());

  const std::uint32_t rtxSsrc = init.retransmission ? freshSsrc() : 0;
  const std::string topRid = init.simulcastRids.empty() ? std::string() : init.simulcastRids.front();
  auto track = std::make_shared<WebrtcbinLocalTrack>(init.id, ssrc, init.codec.payloadType, caps->get(),
                                                     pipeline_.get(), transceiver.get(), init.retransmission, rtxSsrc,
                                                     topRid);
  for (std::size_t i = 1; i < init.simulcastRids.size(); ++i) track->addLayer(init.simulcastRids[i], freshSsrc());
  if (!track->link(sink.get())) return base::failf("failed to add track %s", init.id);
  tracks_.push_back(std::move(track));
  trackSdpFeedback_.push_back(sdpOnlyFeedback(init.codec));
  trackPayloadTypes_.push_back(init.codec.payloadType);
  trackEncodingNames_.push_back(encodingName(init.codec));
  trackCodecs_.push_back(init.codec);
  trackRids_.push_back(init.simulcastRids);
  offeredRtx_.emplace_back();
  return base::ok();
}

base::Result<SessionDescription> WebrtcbinPeerConnection::create(SdpType type) {
  const bool offer = type == SdpType::Offer;
  const char* what = offer ? "create-offer" : "create-answer";
  PromiseWait wait(closed_);
  g_signal_emit_by_name(webrtcbin_, what, nullptr, wait.promise());
  auto reply = wait.wait(kPromiseLimit, what);
  if (!reply) return tl::unexpected(reply.error());
  GstWebRTCSessionDescription* raw = nullptr;
  if (*reply != nullptr) {
    gst_structure_get(*reply, offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &raw, nullptr);
  }
  SessionDescriptionPtr desc(raw);
  if (!desc) return base::failf("%s gave no description", what);

  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    addRtcpFeedback(desc->sdp, trackPayloadTypes_[i], trackSdpFeedback_[i]);
    setRtpmapEncodingName(desc->sdp, trackPayloadTypes_[i], trackEncodingNames_[i]);
    // RTX as browsers offer it; an answer takes it only where the offer had it, with the offer's number.
    const auto rtx = offer ? tracks_[i]->offeredRtxPayloadType() : offeredRtx_[i];
    if (rtx && tracks_[i]->rtxSsrc()) {
      addRtx(desc->sdp, trackPayloadTypes_[i], trackCodecs_[i].clockRate, *rtx, tracks_[i]->ssrc(), *tracks_[i]->rtxSsrc());
    }
  }
  if (!offer) {
    // webrtcbin answers a section the offer disabled as if it were live (and
    // with a transceiver of its own); it stays disabled and out of the bundle.
    rejectSections(desc->sdp, disabledMids_);
    // Keep the DTLS role of the running association: webrtcbin would answer
    // a re-offer with "active" even where we have been the server.
    std::lock_guard lk(mu_);
    if (dtlsRole_) setDtlsSetup(desc->sdp, *dtlsRole_);
  }
  GCharPtr text(gst_sdp_message_as_text(desc->sdp));
  return SessionDescription{type, text.get()};
}

base::Status WebrtcbinPeerConnection::setDescription(const char* action, const SessionDescription& description,
                                                     bool remote) {
  GstSDPMessage* raw = nullptr;
  if (gst_sdp_message_new_from_text(description.sdp.c_str(), &raw) != GST_SDP_OK || raw == nullptr) {
    return base::fail("invalid SDP");
  }
  SdpMessagePtr sdp(raw);
  std::optional<std::string> remoteSetup;
  if (remote && description.type == SdpType::Answer) remoteSetup = dtlsSetup(sdp.get());
  std::vector<bool> sendable;
  // What the answer says of RTX decides how each track answers NACKs.
  std::vector<std::optional<std::uint8_t>> answeredRtx;
  // Per track: the simulcast the remote side receives.
  std::vector<std::optional<SimulcastAnswer>> simulcast(tracks_.size());
  if (remote) {
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      const GstSDPMedia* media = trackRids_[i].empty() ? nullptr : trackSection(sdp.get(), i);
      if (media != nullptr) simulcast[i] = simulcastAnswer(media, trackRids_[i]);
    }
    sendable = sendableSections(sdp.get());
    completeRejectedSections(sdp.get());
    if (description.type == SdpType::Offer) {
      adoptOfferedPayloadTypes(sdp.get());
      disabledMids_ = disabledMids(sdp.get());
      offeredRtx_ = rtxPayloadTypes(sdp.get());
    } else {
      answeredRtx = rtxPayloadTypes(sdp.get());
    }
    removeRtxFormats(sdp.get());
  } else if (description.type == SdpType::Answer) {
    answeredRtx = rtxPayloadTypes(sdp.get());
  }
  const auto gstType = description.type == SdpType::Offer ? GST_WEBRTC_SDP_TYPE_OFFER : GST_WEBRTC_SDP_TYPE_ANSWER;
  SessionDescriptionPtr desc(gst_webrtc_session_description_new(gstType, sdp.release()));

  PromiseWait wait(closed_);
  g_signal_emit_by_name(webrtcbin_, action, desc.get(), wait.promise());
  auto reply = wait.wait(kPromiseLimit, action);
  if (!reply) return tl::unexpected(reply.error());

  if (remoteSetup) {
    std::lock_guard lk(mu_);
    if (!dtlsRole_) {
      if (*remoteSetup == "active") dtlsRole_ = "passive";
      else if (*remoteSetup == "passive") dtlsRole_ = "active";
    }
  }
  if (remote) {
    for (const auto& track : tracks_) {
      const int mline = track->mlineIndex();
      track->setSending(mline >= 0 && static_cast<std::size_t>(mline) < sendable.size() && sendable[mline]);
    }
    for (std::size_t i = 0; i < tracks_.size(); ++i) tracks_[i]->setSimulcast(simulcast[i], tracks_[i]->mid());
  }
  if (description.type == SdpType::Answer) {
    // With simulcast an SFU learns each stream's SSRC from its rid, and an
    // RTX stream carries none (Janus drops it as unknown): the top layer
    // then answers NACKs with the packets themselves, as the lower ones do.
    for (std::size_t i = 0; i < tracks_.size(); ++i)
      tracks_[i]->setRtxPayloadType(remote && simulcast[i] ? std::nullopt : answeredRtx[i]);
  }
  afterDescription();
  return base::ok();
}

void WebrtcbinPeerConnection::adoptOfferedPayloadTypes(const GstSDPMessage* offer) {
  // A re-offer may number our codecs anew (RFC 3264 section 8.3.2). The
  // transceivers' codec preferences pin the payload type, and webrtcbin
  // rejects a section whose offered numbers do not intersect with them, so
  // they follow the offer; the SSRC stays.
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    auto& track = *tracks_[i];
    const GstSDPMedia* media = trackSection(offer, i);
    if (media == nullptr) continue;
    const Codec& codec = trackCodecs_[i];
    const auto pt = offeredPayloadType(media, trackEncodingNames_[i], codec.clockRate, codec.channels);
    if (!pt || *pt == trackPayloadTypes_[i]) continue;
    Codec renumbered = codec;
    renumbered.payloadType = *pt;
    auto caps = rtpCaps(renumbered, track.ssrc(), trackRids_[i]);
    if (!caps) continue;
    g_object_set(track.transceiver(), "codec-preferences", caps->get(), nullptr);
    track.setPayloadType(*pt, caps->get());
    trackPayloadTypes_[i] = *pt;
  }
}

const GstSDPMedia* WebrtcbinPeerConnection::trackSection(const GstSDPMessage* sdp, std::size_t index) const {
  const auto& track = *tracks_[index];
  if (const std::string mid = track.mid(); !mid.empty()) return mediaWithMid(sdp, mid);
  // webrtcbin gives the transceiver its mid and line once the first answer
  // is applied; before that the sections are those of our offer, in the
  // tracks' order.
  const int mline = track.mlineIndex();
  const guint at = mline >= 0 ? static_cast<guint>(mline) : static_cast<guint>(index);
  if (at >= gst_sdp_message_medias_len(sdp)) return nullptr;
  return gst_sdp_message_get_media(sdp, at);
}

std::vector<std::optional<std::uint8_t>> WebrtcbinPeerConnection::rtxPayloadTypes(const GstSDPMessage* sdp) const {
  std::vector<std::optional<std::uint8_t>> out(tracks_.size());
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    if (const GstSDPMedia* media = trackSection(sdp, i)) out[i] = rtxPayloadType(media, trackPayloadTypes_[i]);
  }
  return out;
}

void WebrtcbinPeerConnection::allowRepeatedPackets() {
  // A packet sent again on its own stream repeats its SRTP index, which
  // libsrtp refuses unless told (the bytes are the same, so nothing leaks).
  GstIterator* it = gst_bin_iterate_recurse(GST_BIN(webrtcbin_));
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(it, &item) == GST_ITERATOR_OK) {
    auto* element = GST_ELEMENT(g_value_get_object(&item));
    GstElementFactory* factory = gst_element_get_factory(element);
    if (factory != nullptr && std::string_view(GST_OBJECT_NAME(factory)) == "srtpenc") {
      g_object_set(element, "allow-repeat-tx", TRUE, nullptr);
    }
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(it);
}

void WebrtcbinPeerConnection::watchRetransmissionRequests() {
  // rtprtxsend, which webrtcbin puts in front of each session, swallows the
  // requests and (told of no RTX) answers none; ours see them first. The
  // same probe takes the simulcast layers' key-frame requests.
  GstPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtcbin_), "rtpbin"));
  if (!rtpbin) return;
  for (guint id = 0; id <= tracks_.size() + 1; ++id) {
    GstElement* session = nullptr;
    g_signal_emit_by_name(rtpbin.get(), "get-session", id, &session);
    if (session == nullptr) continue;
    GstPtr<GstElement> owned(session);
    GstPtr<GstPad> pad(gst_element_get_static_pad(session, "send_rtp_sink"));
    if (!pad) continue;
    std::lock_guard lk(mu_);
    if (closing_) return;
    const bool known = std::any_of(nackProbes_.begin(), nackProbes_.end(),
                                   [&](const auto& probe) { return probe.first.get() == pad.get(); });
    if (known) continue;
    const gulong probe = gst_pad_add_probe(pad.get(), GST_PAD_PROBE_TYPE_EVENT_UPSTREAM, onUpstreamEvent, this, nullptr);
    nackProbes_.emplace_back(std::move(pad), probe);
  }
}

GstPadProbeReturn WebrtcbinPeerConnection::onUpstreamEvent(GstPad*, GstPadProbeInfo* info, gpointer data) {
  GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
  if (event == nullptr || GST_EVENT_TYPE(event) != GST_EVENT_CUSTOM_UPSTREAM) return GST_PAD_PROBE_OK;
  const GstStructure* s = gst_event_get_structure(event);
  if (s != nullptr && gst_structure_has_name(s, "GstForceKeyUnit")) {
    // A simulcast layer's: webrtcbin's funnel, further up, knows only the
    // SSRCs of its pads' caps (the tracks') and would drop it.
    guint ssrc = 0;
    if (!gst_structure_get_uint(s, "ssrc", &ssrc)) return GST_PAD_PROBE_OK;
    for (const auto& track : static_cast<WebrtcbinPeerConnection*>(data)->tracks_) {
      for (const auto& layer : track->layers()) {
        if (layer->ssrc() == ssrc) {
          layer->keyFrameRequested();
          return GST_PAD_PROBE_DROP;
        }
      }
    }
    return GST_PAD_PROBE_OK;
  }
  if (s == nullptr || !gst_structure_has_name(s, "GstRTPRetransmissionRequest")) return GST_PAD_PROBE_OK;
  guint seqnum = 0, ssrc = 0;
  if (!gst_structure_get_uint(s, "seqnum", &seqnum) || !gst_structure_get_uint(s, "ssrc", &ssrc)) {
    return GST_PAD_PROBE_OK;
  }
  // tracks_ (and their layers) do not change after build().
  for (const auto& track : static_cast<WebrtcbinPeerConnection*>(data)->tracks_) {
    WebrtcbinLocalTrack* stream = track->streamWithSsrc(ssrc);
    if (stream != nullptr && stream->answerNack(static_cast<std::uint16_t>(seqnum))) return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

void WebrtcbinPeerConnection::watchReceiverFeedback(GObject* session) {
  std::lock_guard lk(mu_);
  if (closing_) return;
  const bool known = std::any_of(rtcpWatches_.begin(), rtcpWatches_.end(),
                                 [&](const auto& watch) { return watch.first.get() == session; });
  if (known) return;
  // Emitted before the session processes a compound packet, outside its
  // lock, with the packet srtpdec has decrypted.
  const gulong id = g_signal_connect(session, "on-receiving-rtcp", G_CALLBACK(onReceivingRtcp), this);
  rtcpWatches_.emplace_back(GObjectPtr<GObject>(G_OBJECT(g_object_ref(session))), id);
}

void WebrtcbinPeerConnection::onReceivingRtcp(GObject*, GstBuffer* buffer, gpointer data) {
  auto* self = static_cast<WebrtcbinPeerConnection*>(data);
  GstMapInfo map;
  if (!gst_buffer_map(buffer, &map, GST_MAP_READ)) return;
  // The session has validated the compound before emitting; the reader
  // checks it again on its own and keeps what precedes a packet it refuses.
  (void)rtp::readReceiverFeedback({map.data, map.size}, [self](const rtp::FeedbackReport& report) {
    // tracks_ does not change after build(). A report about an RTX SSRC
    // names no track.
    for (const auto& track : self->tracks_) {
      if (WebrtcbinLocalTrack* stream = track->streamWithSsrc(report.ssrc)) stream->receivedFeedback(report.feedback);
    }
  });
  gst_buffer_unmap(buffer, &map);
}

void WebrtcbinPeerConnection::afterDescription() {
  // rtpbin makes its sessions while descriptions are applied; each gets the
  // report interval (RTPSession's default minimum is 5 s).
  GstPtr<GstElement> rtpbin(gst_bin_get_by_name(GST_BIN(webrtcbin_), "rtpbin"));
  if (rtpbin) {
    const guint64 interval = static_cast<guint64>(rtcpInterval_.count()) * GST_MSECOND;
    for (guint id = 0; id <= tracks_.size() + 1; ++id) {
      GObject* session = nullptr;
      g_signal_emit_by_name(rtpbin.get(), "get-internal-session", id, &session);
      if (session == nullptr) continue;
      g_object_set(session, "rtcp-min-interval", interval, nullptr);
      watchReceiverFeedback(session);
      g_object_unref(session);
    }
  }
  watchTransports();
  watchRetransmissionRequests();
  allowRepeatedPackets();
  updateTrackGates();
}

void WebrtcbinPeerConnection::watchTransports() {
  for (const auto& track : tracks_) {
    auto transport = track->senderTransport();
    if (!transport) continue;
    std::lock_guard lk(mu_);
    if (closing_) return;
    const bool known = std::any_of(watchedTransports_.begin(), watchedTransports_.end(),
                                   [&](const auto& t) { return t.get() == transport.get(); });
    if (known) continue;
    g_signal_connect(transport.get(), "notify::state", G_CALLBACK(onTransportState), this);
    watchedTransports_.push_back(std::move(transport));
  }
}

void WebrtcbinPeerConnection::updateTrackGates() {
  for (const auto& track : tracks_) {
    auto transport = track->senderTransport();
    GstWebRTCDTLSTransportState state = GST_WEBRTC_DTLS_TRANSPORT_STATE_NEW;
    if (transport) g_object_get(transport.get(), "state", &state, nullptr);
    track->setTransportReady(state == GST_WEBRTC_DTLS_TRANSPORT_STATE_CONNECTED);
  }
}

base::Result<std::string> WebrtcbinPeerConnection::localDescriptionText() {
  if (closed_.fired()) return base::fail("peer connection closed");
  GstWebRTCSessionDescription* raw = nullptr;
  g_object_get(webrtcbin_, "local-description", &raw, nullptr);
  SessionDescriptionPtr desc(raw);
  if (!desc) return base::fail("no local description");
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(webrtcbin_, "ice-gathering-state", &state, nullptr);
  // webrtcbin does not write the marker itself.
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) addEndOfCandidates(desc->sdp);
  GCharPtr text(gst_sdp_message_as_text(desc->sdp));
  return std::string(text.get());
}

base::CancelToken WebrtcbinPeerConnection::gatheringComplete() {
  std::lock_guard lk(mu_);
  return gathered_;
}

void WebrtcbinPeerConnection::close() {
  {
    std::lock_guard lk(mu_);
    if (closing_) return;
    closing_ = true;
  }
  closed_.cancel();  // ends promise waits and gathering waits
  for (const auto& track : tracks_) track->close();
  if (pipeline_) gst_element_set_state(pipeline_.get(), GST_STATE_NULL);
  if (webrtcbin_ != nullptr) g_signal_handlers_disconnect_by_data(webrtcbin_, this);
  std::vector<std::pair<GstPtr<GstPad>, gulong>> probes;
  {
    std::lock_guard lk(mu_);
    probes.swap(nackProbes_);
  }
  std::vector<std::pair<GObjectPtr<GObject>, gulong>> watches;
  {
    std::lock_guard lk(mu_);
    watches.swap(rtcpWatches_);
  }
  // The pipeline is stopped: no streaming thread is inside a probe or a
  // signal handler any more.
  for (const auto& [pad, probe] : probes) gst_pad_remove_probe(pad.get(), probe);
  for (const auto& [session, id] : watches) g_signal_handler_disconnect(session.get(), id);
  std::vector<std::shared_ptr<WebrtcbinRemoteTrack>> remotes;
  {
    std::lock_guard lk(mu_);
    for (const auto& t : watchedTransports_) g_signal_handlers_disconnect_by_data(t.get(), this);
    remotes = remoteTracks_;
  }
  for (const auto& remote : remotes) remote->close();
  if (dataChannel_) dataChannel_->close();
  events_.stop();
}

void WebrtcbinPeerConnection::onIceConnectionState(GstElement* element, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebrtcbinPeerConnection*>(data);
  GstWebRTCICEConnectionState gstState = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
  g_object_get(element, "ice-connection-state", &gstState, nullptr);
  const IceConnectionState state = fromGst(gstState);
  std::vector<IceConnectionState> report{state};
  {
    std::lock_guard lk(self->mu_);
    // webrtcbin recomputes the state in a task of its own, so a quick
    // connected -> completed can reach us as completed alone. Media flows
    // in both; report the connected that came first.
    if (state == IceConnectionState::Completed && self->lastIceState_ != IceConnectionState::Connected) {
      report.insert(report.begin(), IceConnectionState::Connected);
    }
    self->lastIceState_ = state;
  }
  for (IceConnectionState s : report) {
    self->events_.post([self, s] {
      IceStateHandler handler;
      {
        std::lock_guard lk(self->mu_);
        handler = self->iceStateHandler_;
      }
      if (handler) handler(s);
    });
  }
}

void WebrtcbinPeerConnection::onIceGatheringState(GstElement* element, GParamSpec*, gpointer data) {
  auto* self = static_cast<WebrtcbinPeerConnection*>(data);
  GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
  g_object_get(element, "ice-gathering-state", &state, nullptr);
  std::lock_guard lk(self->mu_);
  if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) {
    self->gathered_.cancel();
  } else if (state == GST_WEBRTC_ICE_GATHERING_STATE_GATHERING && self->gathered_.fired() && !self->closing_) {
    self->gathered_ = self->closed_.withCancel();  // an ICE restart gathers anew
  }
}

void WebrtcbinPeerConnection::onNegotiationNeeded(GstElement*, gpointer data) {
  auto* self = static_cast<WebrtcbinPeerConnection*>(data);
  self->events_.post([self] {
    std::function<void()> handler;
    {
      std::lock_guard lk(self->mu_);
      handler = self->negotiationNeededHandler_;
    }
    if (handler) handler();
  });
}

void WebrtcbinPeerConnection::onPadAdded(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto* self = static_cast<WebrtcbinPeerConnection*>(data);

  std::string mime = "application/x-rtp";
  guint ssrc = 0;
  if (CapsPtr caps{gst_pad_get_current_caps(pad)}; caps && gst_caps_get_size(caps.get()) > 0) {
    const GstStructure* s = gst_caps_get_structure(caps.get(), 0);
    const char* media = gst_structure_get_string(s, "media");
    const char* encoding = gst_structure_get_string(s, "encoding-name");
    if (media != nullptr && encoding != nullptr) mime = std::string(media) + "/" + encoding;
    gst_structure_get_uint(s, "ssrc", &ssrc);
  }

  std::shared_ptr<WebrtcbinRemoteTrack> track;
  {
    // Held while the pipeline is changed, so close() sees either no sink or
    // a complete one; close() sets the pipeline to NULL without this lock.
    std::lock_guard lk(self->mu_);
    if (self->closing_) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (sink == nullptr) return;
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add(GST_BIN(self->pipeline_.get()), sink);
    gst_element_sync_state_with_parent(sink);
    GstPtr<GstPad> sinkPad(gst_element_get_static_pad(sink, "sink"));
    if (gst_pad_link(pad, sinkPad.get()) != GST_PAD_LINK_OK) return;
    track = std::make_shared<WebrtcbinRemoteTrack>(mime, ssrc, sinkPad.get());
    self->remoteTracks_.push_back(track);
  }
  self->events_.post([self, track] {
    TrackHandler handler;
    {
      std::lock_guard lk(self->mu_);
      handler = self->trackHandler_;
    }
    if (handler) handler(track);
  });
}

void WebrtcbinPeerConnection::onTransportState(GstWebRTCDTLSTransport*, GParamSpec*, gpointer data) {
  static_cast<WebrtcbinPeerConnection*>(data)->updateTrackGates();
}

}  // namespace

base::Result<std::shared_ptr<PeerConnection>> newPeerConnection(const PeerConnectionConfig& config) {
  GError* raw = nullptr;
  if (!gst_init_check(nullptr, nullptr, &raw)) {
    GErrorPtr error(raw);
    return base::failf("failed to initialise GStreamer: %s", error ? error->message : "unknown error");
  }
  auto pc = std::make_shared<WebrtcbinPeerConnection>();
  if (auto st = pc->build(config); !st) {
    pc->close();
    return tl::unexpected(st.error());
  }
  return std::shared_ptr<PeerConnection>(std::move(pc));
}

}  // namespace sorrel::webrtc
