/*
 * Tests steer these fakes through public fields: a non-empty error string makes the matching step
 * fail, and a stored handler is called to raise an event on the test's own thread.
 * FakePeerConnection owns the two tracks and the data channel that it hands out, so a test can
 * inspect the same objects the client uses. The channel's sent messages and the logger's lines are
 * guarded by mutexes and read as copies.
 */
#pragma once
// A scriptable stand-in for the webrtc stack: records what the client asks
// of it and lets a test fire the stack's events.

#include <mutex>
#include <string>
#include <vector>

#include "base/logger.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::testing {

class FakeTrack final : public webrtc::LocalTrack {
 public:
  explicit FakeTrack(std::string id) : id_(std::move(id)) {}
  const std::string& id() const override { return id_; }
  std::uint32_t ssrc() const override { return 1234; }
  bool sending() const override { return isSending; }
  // Packets are accepted and dropped, so a test cannot see what was written.
  base::Status writeRTP(const rtp::Packet&) override { return base::ok(); }

 private:
  std::string id_;

 public:
  bool isSending = true;
};

class FakeDataChannel final : public webrtc::DataChannel {
 public:
  const std::string& label() const override { return label_; }
  base::Status sendBinary(std::span<const std::uint8_t> message) override {
    std::lock_guard lk(mu_);
    // The bytes are copied because a span does not own them and may be invalid once the call
    // returns.
    sent_.emplace_back(message.begin(), message.end());
    return base::ok();
  }
  void setMessageHandler(MessageHandler handler) override { messageHandler = std::move(handler); }
  void setOpenHandler(std::function<void()> handler) override { openHandler = std::move(handler); }

  // Delivers a message as if the peer had sent it. The handler runs before this returns, and one
  // must have been set first.
  void receive(const std::string& text) { messageHandler({text.begin(), text.end()}, false); }
  std::vector<std::string> sentTexts() {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    for (auto& m : sent_) out.emplace_back(m.begin(), m.end());
    return out;
  }

  MessageHandler messageHandler;
  std::function<void()> openHandler;

 private:
  std::string label_ = "data";
  std::mutex mu_;
  std::vector<std::vector<std::uint8_t>> sent_;
};

class FakePeerConnection final : public webrtc::PeerConnection {
 public:
  explicit FakePeerConnection(webrtc::PeerConnectionConfig c) : config(std::move(c)) {}

  base::Result<webrtc::SessionDescription> createOffer() override {
    // Each step is recorded before its error is checked, so calls also lists the step that failed.
    // Tests rely on this to see where a sequence stopped.
    calls.push_back("createOffer");
    if (!createOfferError.empty()) return base::fail(createOfferError);
    return webrtc::SessionDescription{webrtc::SdpType::Offer, offerText};
  }
  base::Result<webrtc::SessionDescription> createAnswer() override {
    calls.push_back("createAnswer");
    if (!createAnswerError.empty()) return base::fail(createAnswerError);
    return webrtc::SessionDescription{webrtc::SdpType::Answer, "answer-sdp"};
  }
  base::Status setLocalDescription(const webrtc::SessionDescription& d) override {
    calls.push_back("setLocalDescription");
    if (!setLocalError.empty()) return base::fail(setLocalError);
    // Stored only on success, so a rejected description leaves the earlier one in place.
    local = d;
    return base::ok();
  }
  base::Status setRemoteDescription(const webrtc::SessionDescription& d) override {
    calls.push_back("setRemoteDescription");
    if (!setRemoteError.empty()) return base::fail(setRemoteError);
    remote = d;
    return base::ok();
  }
  base::Result<std::string> localDescriptionText() override {
    calls.push_back("localDescriptionText");
    // Adds a candidate line to whatever was set as the local description. A test can thus tell
    // this text from the offer that createOffer returned.
    return local.sdp + "a=candidate:1\r\n";
  }
  base::CancelToken gatheringComplete() override {
    calls.push_back("gatheringComplete");
    return gathered;
  }
  void setIceConnectionStateHandler(IceStateHandler h) override { iceHandler = std::move(h); }
  void setTrackHandler(TrackHandler h) override { trackHandler = std::move(h); }
  void setNegotiationNeededHandler(std::function<void()> h) override { negotiationNeeded = std::move(h); }
  std::vector<std::shared_ptr<webrtc::LocalTrack>> localTracks() const override { return {video, audio}; }
  std::shared_ptr<webrtc::DataChannel> dataChannel() const override { return channel; }
  void close() override {
    ++closes;
    // Ends gathering too, so that a wait for it does not outlast the connection.
    gathered.cancel();
  }

  webrtc::PeerConnectionConfig config;
  std::string offerText = "v=0\r\ns=-\r\nm=video 9 UDP/TLS/RTP/SAVPF 96\r\na=sendrecv\r\n";
  // Empty means that the step succeeds; any other text is returned as its error message.
  std::string createOfferError, createAnswerError, setLocalError, setRemoteError;
  base::CancelToken gathered;  // the test cancels it to finish gathering
  std::vector<std::string> calls;
  webrtc::SessionDescription local, remote;
  IceStateHandler iceHandler;
  TrackHandler trackHandler;
  std::function<void()> negotiationNeeded;
  // Held by their fake types, so tests can reach members that the webrtc interfaces do not have.
  std::shared_ptr<FakeTrack> video = std::make_shared<FakeTrack>("video");
  std::shared_ptr<FakeTrack> audio = std::make_shared<FakeTrack>("audio");
  std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>();
  int closes = 0;
};

// Keeps every line, for assertions.
class RecordingLogger final : public base::Logger {
 public:
  void write(base::LogLevel level, std::string_view text) override {
    std::lock_guard lk(mu_);
    lines_.push_back({level, std::string(text)});
  }
  // Lines whose text starts with `prefix`, in order.
  std::vector<std::pair<base::LogLevel, std::string>> linesStartingWith(const std::string& prefix) {
    std::lock_guard lk(mu_);
    std::vector<std::pair<base::LogLevel, std::string>> out;
    for (auto& l : lines_) {
      // Searching backwards from position 0 can match only at the start, which makes this a prefix
      // test.
      if (l.second.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<base::LogLevel, std::string>> lines_;
};

}  // namespace sorrel::testing
