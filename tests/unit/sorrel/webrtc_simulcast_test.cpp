// The simulcast layers on the wire: the bridge's peer connection against a
// plain receiving webrtcbin whose answer takes the three rids, read back on
// the receiver's RTP session input (decrypted, before any demultiplexing).
// Part of sorrel_negotiation_test, which runs inside the private network
// namespace; the receiver is the only GStreamer this test sees.

#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::webrtc {
namespace {

constexpr auto kLimit = std::chrono::seconds(10);

// What the receiver saw of each SSRC: the rid and mid extension texts.
struct Seen {
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::uint32_t, std::set<std::pair<std::string, std::string>>> streams;  // ssrc: (rid, mid)
};

std::string extensionText(GstRTPBuffer* rtp, guint8 id) {
  gpointer data = nullptr;
  guint size = 0;
  if (!gst_rtp_buffer_get_extension_onebyte_header(rtp, id, 0, &data, &size)) return "(none)";
  return std::string(static_cast<const char*>(data), size);
}

GstPadProbeReturn onReceived(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* seen = static_cast<Seen*>(data);
  auto record = [seen](GstBuffer* buffer) {
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp)) return;  // RTCP
    const std::uint32_t ssrc = gst_rtp_buffer_get_ssrc(&rtp);
    auto tags = std::make_pair(extensionText(&rtp, 2), extensionText(&rtp, 1));
    gst_rtp_buffer_unmap(&rtp);
    std::lock_guard lk(seen->mu);
    seen->streams[ssrc].insert(tags);
    seen->changed.notify_all();
  };
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) {
    record(GST_PAD_PROBE_INFO_BUFFER(info));
  } else if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
    for (guint i = 0; i < gst_buffer_list_length(list); ++i) record(gst_buffer_list_get(list, i));
  }
  return GST_PAD_PROBE_OK;
}

void onReceiverPad(GstElement* webrtcbin, GstPad* pad, gpointer) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  GstObject* bin = gst_object_get_parent(GST_OBJECT(webrtcbin));
  gst_bin_add(GST_BIN(bin), sink);
  gst_object_unref(bin);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkPad);
  gst_object_unref(sinkPad);
}

GstStructure* await(GstPromise* promise) {
  gst_promise_wait(promise);
  const GstStructure* reply = gst_promise_get_reply(promise);
  return reply == nullptr ? nullptr : gst_structure_copy(reply);
}

// A plain webrtcbin that answers; its description calls are promise waits.
class Receiver {
 public:
  Receiver() {
    pipeline_ = gst_pipeline_new(nullptr);
    webrtcbin_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(webrtcbin_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtcbin_);
    g_signal_connect(webrtcbin_, "pad-added", G_CALLBACK(onReceiverPad), nullptr);
    g_signal_connect(webrtcbin_, "notify::ice-gathering-state", G_CALLBACK(onGathering), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Receiver() {
    if (probePad_ != nullptr) gst_object_unref(probePad_);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }

  // The answer to `offer` once gathering is complete.
  std::string answer(const std::string& offer) {
    GstSDPMessage* sdp = nullptr;
    gst_sdp_message_new_from_text(offer.c_str(), &sdp);
    set("set-remote-description", gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp));
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtcbin_, "create-answer", nullptr, promise);
    GstStructure* reply = await(promise);
    gst_promise_unref(promise);
    GstWebRTCSessionDescription* answer = nullptr;
    if (reply != nullptr) gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
    if (reply != nullptr) gst_structure_free(reply);
    if (answer == nullptr) return {};
    set("set-local-description", answer);
    {
      std::unique_lock lk(mu_);
      gatheredCv_.wait_for(lk, kLimit, [this] { return gathered_; });
    }
    GstWebRTCSessionDescription* local = nullptr;
    g_object_get(webrtcbin_, "local-description", &local, nullptr);
    gchar* text = gst_sdp_message_as_text(local->sdp);
    std::string out(text);
    g_free(text);
    gst_webrtc_session_description_free(local);
    return out;
  }

  // Reads every RTP packet the receiver's RTP session takes in.
  bool watch(Seen& seen) {
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtcbin_), "rtpbin");
    if (rtpbin == nullptr) return false;
    probePad_ = gst_element_get_static_pad(rtpbin, "recv_rtp_sink_0");
    gst_object_unref(rtpbin);
    if (probePad_ == nullptr) return false;
    gst_pad_add_probe(probePad_, static_cast<GstPadProbeType>(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                      onReceived, &seen, nullptr);
    return true;
  }

 private:
  void set(const char* action, GstWebRTCSessionDescription* description) {
    GstPromise* promise = gst_promise_new();
    g_signal_emit_by_name(webrtcbin_, action, description, promise);
    if (GstStructure* reply = await(promise)) gst_structure_free(reply);
    gst_promise_unref(promise);
    gst_webrtc_session_description_free(description);
  }
  static void onGathering(GstElement* element, GParamSpec*, gpointer data) {
    auto* self = static_cast<Receiver*>(data);
    GstWebRTCICEGatheringState state = GST_WEBRTC_ICE_GATHERING_STATE_NEW;
    g_object_get(element, "ice-gathering-state", &state, nullptr);
    std::lock_guard lk(self->mu_);
    if (state == GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) self->gathered_ = true;
    self->gatheredCv_.notify_all();
  }

  GstElement* pipeline_ = nullptr;
  GstElement* webrtcbin_ = nullptr;  // owned by the pipeline
  GstPad* probePad_ = nullptr;
  std::mutex mu_;
  std::condition_variable gatheredCv_;
  bool gathered_ = false;
};

std::string withSimulcastAccepted(std::string answer) {
  // webrtcbin answers the section without simulcast; the receiver here
  // takes what the bridge would get from an SFU.
  const std::string after = "a=rtpmap:96 H264/90000\r\n";
  const auto at = answer.find(after);
  EXPECT_NE(at, std::string::npos) << answer;
  if (at == std::string::npos) return answer;
  std::string lines;
  if (answer.find("a=extmap:1 ") == std::string::npos) lines += "a=extmap:1 urn:ietf:params:rtp-hdrext:sdes:mid\r\n";
  if (answer.find("a=extmap:2 ") == std::string::npos) {
    lines += "a=extmap:2 urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id\r\n";
  }
  lines += "a=rid:f recv\r\na=rid:h recv\r\na=rid:q recv\r\na=simulcast:recv f;h;q\r\n";
  answer.insert(at + after.size(), lines);
  return answer;
}

TEST(WebrtcSimulcast, EachLayerLeavesWithItsSsrcAndRid) {
  gst_init(nullptr, nullptr);
  PeerConnectionConfig c;
  RetransmissionInit rtx;
  rtx.rtxPayloadType = 97;
  c.tracks = {{"video", "feedgate", {"video/H264", 90000, 0, {{"nack", ""}, {"nack", "pli"}}, 96}, rtx, {"f", "h", "q"}}};
  auto pc = newPeerConnection(c);
  ASSERT_TRUE(pc) << pc.error().message();
  auto offer = (*pc)->createOffer();
  ASSERT_TRUE(offer);
  ASSERT_TRUE((*pc)->setLocalDescription(*offer));
  ASSERT_TRUE((*pc)->gatheringComplete().waitUntil(base::Clock::now() + kLimit));
  auto offerText = (*pc)->localDescriptionText();
  ASSERT_TRUE(offerText);

  Receiver receiver;
  Seen seen;
  const std::string answer = receiver.answer(*offerText);
  ASSERT_FALSE(answer.empty());
  ASSERT_TRUE(receiver.watch(seen));
  auto st = (*pc)->setRemoteDescription({SdpType::Answer, withSimulcastAccepted(answer)});
  ASSERT_TRUE(st) << st.error().message();

  const auto video = (*pc)->localTracks()[0];
  ASSERT_TRUE(video->simulcastAccepted());
  std::vector<std::shared_ptr<LocalTrack>> streams{video};
  for (const auto& layer : video->simulcastLayers()) streams.push_back(layer);
  ASSERT_EQ(streams.size(), 3u);
  const std::map<std::uint32_t, std::string> want{
      {streams[0]->ssrc(), "f"}, {streams[1]->ssrc(), "h"}, {streams[2]->ssrc(), "q"}};

  // Written until each stream has been seen: before DTLS is up writes are dropped.
  rtp::Packet packet;
  packet.payload = base::SharedBytes(base::Buffer(200, 0x41));
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  std::unique_lock lk(seen.mu);
  for (std::uint16_t seq = 0; std::chrono::steady_clock::now() < deadline; ++seq) {
    if (std::all_of(want.begin(), want.end(), [&](const auto& w) { return seen.streams.count(w.first) > 0; })) break;
    lk.unlock();
    for (const auto& stream : streams) {
      const auto identity = *stream->streamIdentity();
      packet.ssrc = identity.ssrc;
      packet.payloadType = identity.payloadType;
      packet.sequenceNumber = seq;
      packet.timestamp = seq * 3000u;
      ASSERT_TRUE(stream->writeRTP(packet));
    }
    lk.lock();
    // Paces the writes; a packet seen ends the wait at once.
    seen.changed.wait_for(lk, std::chrono::milliseconds(20));
  }
  for (const auto& [ssrc, rid] : want) {
    ASSERT_EQ(seen.streams.count(ssrc), 1u) << rid << " never arrived";
    EXPECT_EQ(seen.streams[ssrc], (std::set<std::pair<std::string, std::string>>{{rid, "video0"}})) << rid;
  }
  // Nothing else on the wire but these (and no RTX: nothing was lost).
  EXPECT_EQ(seen.streams.size(), want.size());
  lk.unlock();
  (*pc)->close();
}

}  // namespace
}  // namespace sorrel::webrtc
