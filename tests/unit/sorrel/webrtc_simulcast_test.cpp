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
#include <vector>

#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::webrtc {
namespace {

// A bound on each wait; the receiver reports every 5 s (RTPSession's minimum).
constexpr auto kLimit = std::chrono::seconds(20);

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
  // Buffers only: a list reaches the probe once whole and then, split by
  // the pad, buffer by buffer.
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_BUFFER) record(GST_PAD_PROBE_INFO_BUFFER(info));
  return GST_PAD_PROBE_OK;
}

// The receiver's fakesink pads, one per stream webrtcbin hands out.
struct ReceiverPads {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<GstPad*> pads;  // referenced
};

void onReceiverPad(GstElement* webrtcbin, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto* pads = static_cast<ReceiverPads*>(data);
  GstElement* sink = gst_element_factory_make("fakesink", nullptr);
  g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
  GstObject* bin = gst_object_get_parent(GST_OBJECT(webrtcbin));
  gst_bin_add(GST_BIN(bin), sink);
  gst_object_unref(bin);
  gst_element_sync_state_with_parent(sink);
  GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
  gst_pad_link(pad, sinkPad);
  std::lock_guard lk(pads->mu);
  pads->pads.push_back(sinkPad);
  pads->changed.notify_all();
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
    gst_init(nullptr, nullptr);
    pipeline_ = gst_pipeline_new(nullptr);
    webrtcbin_ = gst_element_factory_make("webrtcbin", nullptr);
    g_object_set(webrtcbin_, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), webrtcbin_);
    g_signal_connect(webrtcbin_, "pad-added", G_CALLBACK(onReceiverPad), &pads);
    g_signal_connect(webrtcbin_, "notify::ice-gathering-state", G_CALLBACK(onGathering), this);
    gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  }
  ~Receiver() {
    if (probePad_ != nullptr) gst_object_unref(probePad_);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
    for (GstPad* pad : pads.pads) gst_object_unref(pad);
  }

  ReceiverPads pads;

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
    gst_pad_add_probe(probePad_, GST_PAD_PROBE_TYPE_BUFFER, onReceived, &seen, nullptr);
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

// The bridge's video in three layers (f over h and q), connected to the
// receiver, which answers with all three taken.
class WebrtcSimulcast : public ::testing::Test {
 protected:
  void SetUp() override {
    PeerConnectionConfig c;
    RetransmissionInit rtx;
    rtx.rtxPayloadType = 97;
    c.tracks = {{"video", "feedgate", {"video/H264", 90000, 0, {{"nack", ""}, {"nack", "pli"}}, 96}, rtx, {"f", "h", "q"}}};
    auto pc = newPeerConnection(c);
    ASSERT_TRUE(pc) << pc.error().message();
    pc_ = *pc;
    auto offer = pc_->createOffer();
    ASSERT_TRUE(offer);
    ASSERT_TRUE(pc_->setLocalDescription(*offer));
    ASSERT_TRUE(pc_->gatheringComplete().waitUntil(base::Clock::now() + kLimit));
    auto offerText = pc_->localDescriptionText();
    ASSERT_TRUE(offerText);
    const std::string answer = receiver_.answer(*offerText);
    ASSERT_FALSE(answer.empty());
    ASSERT_TRUE(receiver_.watch(seen_));
    auto st = pc_->setRemoteDescription({SdpType::Answer, withSimulcastAccepted(answer)});
    ASSERT_TRUE(st) << st.error().message();
    const auto video = pc_->localTracks()[0];
    ASSERT_TRUE(video->simulcastAccepted());
    streams_.push_back(video);
    for (const auto& layer : video->simulcastLayers()) streams_.push_back(layer);
    ASSERT_EQ(streams_.size(), 3u);
  }
  void TearDown() override {
    if (pc_) pc_->close();
  }

  // Writes one packet on each stream every 20 ms until `done` holds (under
  // seen_.mu) or the limit passes: before DTLS is up writes are dropped, and
  // receivers report only on streams that send.
  template <typename Done>
  bool writeUntil(Done done) {
    rtp::Packet packet;
    packet.payload = base::SharedBytes(base::Buffer(200, 0x41));
    const auto deadline = std::chrono::steady_clock::now() + kLimit;
    std::unique_lock lk(seen_.mu);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      lk.unlock();
      for (const auto& stream : streams_) {
        const auto identity = *stream->streamIdentity();
        packet.ssrc = identity.ssrc;
        packet.payloadType = identity.payloadType;
        packet.sequenceNumber = seq_;
        packet.timestamp = seq_ * 3000u;
        EXPECT_TRUE(stream->writeRTP(packet));
      }
      ++seq_;
      lk.lock();
      seen_.changed.wait_for(lk, std::chrono::milliseconds(20));  // paces the writes; news ends it at once
    }
    return true;
  }

  // The receiver's sink pad for each SSRC: it hands out one per stream once
  // the stream's packets arrive.
  std::map<std::uint32_t, GstPad*> receiverPads() {
    std::map<std::uint32_t, GstPad*> padOf;
    writeUntil([&] {
      std::lock_guard plk(receiver_.pads.mu);
      for (GstPad* pad : receiver_.pads.pads) {
        GstCaps* caps = gst_pad_get_current_caps(pad);
        guint ssrc = 0;
        if (caps != nullptr && gst_structure_get_uint(gst_caps_get_structure(caps, 0), "ssrc", &ssrc)) padOf[ssrc] = pad;
        if (caps != nullptr) gst_caps_unref(caps);
      }
      return padOf.size() == streams_.size();
    });
    return padOf;
  }

  Seen seen_;  // outlives the receiver, whose probe writes to it
  Receiver receiver_;
  std::shared_ptr<PeerConnection> pc_;
  std::vector<std::shared_ptr<LocalTrack>> streams_;  // f, h, q
  std::uint16_t seq_ = 0;
};

TEST_F(WebrtcSimulcast, EachLayerLeavesWithItsSsrcAndRid) {
  const std::map<std::uint32_t, std::string> want{
      {streams_[0]->ssrc(), "f"}, {streams_[1]->ssrc(), "h"}, {streams_[2]->ssrc(), "q"}};
  writeUntil([&] {
    return std::all_of(want.begin(), want.end(), [&](const auto& w) { return seen_.streams.count(w.first) > 0; });
  });
  std::lock_guard lk(seen_.mu);
  for (const auto& [ssrc, rid] : want) {
    ASSERT_EQ(seen_.streams.count(ssrc), 1u) << rid << " never arrived";
    EXPECT_EQ(seen_.streams[ssrc], (std::set<std::pair<std::string, std::string>>{{rid, "video0"}})) << rid;
  }
  // Nothing else on the wire but these (and no RTX: nothing was lost).
  EXPECT_EQ(seen_.streams.size(), want.size());
}

// A picture-loss request from the receiver reaches the layer it names, and
// each layer hears the receiver's reports about its own SSRC.
TEST_F(WebrtcSimulcast, EachLayerHearsItsOwnKeyFrameRequestsAndReports) {
  std::vector<int> keyFrames(streams_.size()), reports(streams_.size());
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    streams_[i]->setKeyFrameRequestHandler([this, &keyFrames, i] {
      std::lock_guard lk(seen_.mu);
      ++keyFrames[i];
      seen_.changed.notify_all();
    });
    streams_[i]->setReceiverFeedbackHandler([this, &reports, i](const rtp::ReceiverFeedback& feedback) {
      std::lock_guard lk(seen_.mu);
      if (feedback.fractionLost) ++reports[i];
      seen_.changed.notify_all();
    });
  }
  const auto padOf = receiverPads();
  ASSERT_EQ(padOf.size(), streams_.size());
  // The request goes upstream from the receiver's sink: its RTP session
  // sends a PLI for that pad's SSRC.
  for (std::size_t i = 0; i < streams_.size(); ++i) {
    ASSERT_EQ(padOf.count(streams_[i]->ssrc()), 1u) << streams_[i]->id();
    const auto before = [&] {
      std::lock_guard lk(seen_.mu);
      return keyFrames;
    }();
    gst_pad_push_event(padOf.at(streams_[i]->ssrc()),
                       gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                            gst_structure_new("GstForceKeyUnit", "all-headers", G_TYPE_BOOLEAN, TRUE,
                                                              nullptr)));
    EXPECT_TRUE(writeUntil([&] { return keyFrames[i] > before[i]; })) << streams_[i]->id();
    std::lock_guard lk(seen_.mu);
    for (std::size_t j = 0; j < streams_.size(); ++j) {
      if (j != i) {
        EXPECT_EQ(keyFrames[j], before[j]) << streams_[i]->id() << " asked, " << streams_[j]->id() << " heard";
      }
    }
  }
  EXPECT_TRUE(writeUntil([&] { return std::all_of(reports.begin(), reports.end(), [](int n) { return n > 0; }); }))
      << reports[0] << " " << reports[1] << " " << reports[2];
  // No handler runs once the peer connection is closed and they are gone.
  pc_->close();
  for (const auto& stream : streams_) {
    stream->setKeyFrameRequestHandler(nullptr);
    stream->setReceiverFeedbackHandler(nullptr);
  }
}

}  // namespace
}  // namespace sorrel::webrtc
