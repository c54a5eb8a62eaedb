#pragma once
// The conference client: one WebRTC participant in a Zelvo meeting. It owns
// the peer connection and the signaling call session and glues them
// together; the application sees it as a ZelvoClient.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/call_info.h"
#include "base/cancel.h"
#include "base/logger.h"
#include "base/result.h"
#include "base/warning_limiter.h"
#include "rtp/rtp_writer.h"
#include "sorrel/webrtc/peer_connection.h"

namespace tarnlink {
class Call;
}

namespace sorrel {

class MediaLossWatch;
class PictureLossTask;

// Called on every transition of the ICE connection into "connected" from a
// state that was not connected (new, checking, disconnected, failed): a
// flip between "completed" and "connected" is no new connection. The flag
// is always true. Runs on the peer connection's event thread.
using ConnectedHandler =
    std::function<void(bool connected, std::shared_ptr<rtp::RTPWriter> video, std::shared_ptr<rtp::RTPWriter> audio)>;
// Called when the platform ends the call; runs on the call session's dispatch thread.
using TerminatedHandler = std::function<void()>;
// Called with the raw bytes of every message on the data channel "data".
using DataChannelReceivedHandler = std::function<void(const std::vector<std::uint8_t>& message)>;
// Called once when the media connection is gone: ICE "failed", or
// "disconnected" for 30 s. Runs on a thread of its own; must not block.
using MediaLostHandler = std::function<void()>;

class ZelvoClient {
 public:
  virtual ~ZelvoClient() = default;
  // Offers, starts the call and applies the platform's answer.
  virtual base::Status call() = 0;
  // Closes the call session, then the peer connection. Sends nothing.
  virtual void destroy() = 0;
  virtual void setConnectedHandler(ConnectedHandler handler) = 0;
  virtual void setDataChannelHandler(DataChannelReceivedHandler handler) = 0;
  virtual void setTerminatedHandler(TerminatedHandler handler) = 0;
  virtual void setMediaLostHandler(MediaLostHandler handler) = 0;
  // Asks the platform to end the call and waits for its confirmation,
  // without a time limit of its own.
  virtual base::Status terminateCall() = 0;
  // The same, giving up when `token` fires.
  virtual base::Status terminateCall(const base::CancelToken& token) = 0;
  // Writes the counts of repeated warnings not yet reported (destroy does
  // too), for an exit that skips the clean-up. Any thread, handlers too.
  virtual void flushWarnings() = 0;
  // Whether the answer call() applied asks for Opus in-band FEC
  // (useinbandfec=1 on its Opus payload type); false before. Any thread,
  // handlers too: the connected handler runs after the answer is applied.
  virtual bool opusInbandFec() const = 0;
  // With simulcast offered (withSimulcast) and accepted by the answer in
  // force: the lower layers' tracks, half size first (the video track is the
  // top layer); empty otherwise. Any thread, handlers too.
  virtual std::vector<std::shared_ptr<rtp::RTPWriter>> simulcastLayers() const { return {}; }
};

class Client final : public ZelvoClient {
 public:
  explicit Client(std::shared_ptr<const base::ClientConfigInterface> callInfo, std::shared_ptr<base::Logger> logger);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() override;

  base::Status call() override;
  void destroy() override;
  void flushWarnings() override;
  void setConnectedHandler(ConnectedHandler handler) override { connectedHandler_ = std::move(handler); }
  void setDataChannelHandler(DataChannelReceivedHandler handler) override {
    dataChannelReceivedHandler_ = std::move(handler);
  }
  void setTerminatedHandler(TerminatedHandler handler) override { terminatedHandler_ = std::move(handler); }
  void setMediaLostHandler(MediaLostHandler handler) override { mediaLostHandler_ = std::move(handler); }
  base::Status terminateCall() override;
  base::Status terminateCall(const base::CancelToken& token) override;
  bool opusInbandFec() const override { return opusInbandFec_.load(std::memory_order_acquire); }
  std::vector<std::shared_ptr<rtp::RTPWriter>> simulcastLayers() const override;

  // Flags; options change them before the stack is built.
  bool sfuCapable = true;           // offer carries "a=sfu-capable"
  bool sendPong = true;             // a data-channel "ping" is answered
  bool sendOnly = false;            // "a=sendrecv" becomes "a=sendonly" in the sent offer
  bool useH264Codec = false;        // H.264 instead of VP8
  bool offerSimulcast = false;      // the video offered as three layers (H.264 only)
  bool useConfProtocol = true;      // offer carries the data-channel attributes
  bool sendMessagesViaTARN = true;  // ... and "a=zelvo-tarn-messaging"
  // Bounds; tests shorten them before the stack is built.
  std::chrono::milliseconds callAnswerLimit{std::chrono::seconds(30)};    // "call_accepted" after the offer
  std::chrono::milliseconds disconnectedLimit{std::chrono::seconds(30)};  // ICE "disconnected" until lost
  // Before each signaling dial attempt after the first, on the link's thread
  // (set by an option: the link starts dialling as the client is built).
  std::function<void()> signalingRedialHandler;
  // Per packet a viewer asked for again, with what became of the request
  // (set by an option: the stack is built with it). On a streaming thread of
  // the stack; must return quickly.
  std::function<void(rtp::RetransmitOutcome)> retransmissionHandler;

 private:
  friend base::Result<std::unique_ptr<Client>> newClientWith(
      std::shared_ptr<const base::ClientConfigInterface>, std::vector<std::function<void(Client&)>>,
      const webrtc::PeerConnectionFactory&, std::shared_ptr<base::Logger>);

  base::Status initStack(bool h264, const webrtc::PeerConnectionFactory& factory);
  base::Status initSig();
  base::Result<std::string> createOffer();
  void onIceConnectionState(webrtc::IceConnectionState state);
  void onTrack(std::shared_ptr<webrtc::RemoteTrack> track);
  void onDataChannelMessage(const std::vector<std::uint8_t>& message);
  void stopPictureLossTasks();

  std::shared_ptr<const base::ClientConfigInterface> callInfo_;
  std::shared_ptr<webrtc::PeerConnection> peerConnection_;
  std::unique_ptr<tarnlink::Call> call_;
  ConnectedHandler connectedHandler_;
  TerminatedHandler terminatedHandler_;
  DataChannelReceivedHandler dataChannelReceivedHandler_;
  MediaLostHandler mediaLostHandler_;
  std::shared_ptr<base::Logger> logger_;
  // The far end decides what arrives on the data channel and how often.
  base::WarningLimiter dataChannelWarnings_{logger_};
  std::unique_ptr<MediaLossWatch> mediaLossWatch_;  // made with the stack

  // Kept for the connected handler and the data-channel replies.
  std::shared_ptr<webrtc::LocalTrack> videoTrack_;
  std::shared_ptr<webrtc::LocalTrack> audioTrack_;
  std::shared_ptr<webrtc::DataChannel> dataChannel_;
  // Connected or completed at the last reported state; only the stack's
  // event thread touches it.
  bool iceConnected_ = false;
  std::atomic<bool> opusInbandFec_{false};  // set by call() before the answer is applied

  std::mutex pictureLossMu_;
  bool destroyed_ = false;  // under pictureLossMu: no new picture-loss tasks
  std::vector<std::unique_ptr<PictureLossTask>> pictureLossTasks_;
};

using ClientOption = std::function<void(Client&)>;

ClientOption withH264Codec();
ClientOption withSendOnly();
// The video is offered as simulcast: the feed's own picture and layers at
// half and a quarter of its size, for an SFU to pick from per viewer.
ClientOption withSimulcast();
// `handler` runs before each signaling dial attempt after the first; it must
// return quickly.
ClientOption withSignalingRedialHandler(std::function<void()> handler);
// `handler` runs once per video packet a viewer asks for again (RTCP NACK);
// it must return quickly.
ClientOption withRetransmissionHandler(std::function<void(rtp::RetransmitOutcome)> handler);

// Builds the peer connection and the call session (whose signaling link
// starts dialling at once); starts no call.
base::Result<std::unique_ptr<ZelvoClient>> newClient(std::shared_ptr<const base::ClientConfigInterface> config,
                                                     std::vector<ClientOption> options = {});

}  // namespace sorrel
