#pragma once
// The conference client: one WebRTC participant in a Zelvo meeting. It owns
// the peer connection and the signaling call session and glues them
// together; the application sees it as a ZelvoClient.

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
  virtual base::Status Call() = 0;
  // Closes the call session, then the peer connection. Sends nothing.
  virtual void Destroy() = 0;
  virtual void SetConnectedHandler(ConnectedHandler handler) = 0;
  virtual void SetDataChannelHandler(DataChannelReceivedHandler handler) = 0;
  virtual void SetTerminatedHandler(TerminatedHandler handler) = 0;
  virtual void SetMediaLostHandler(MediaLostHandler handler) = 0;
  // Asks the platform to end the call and waits for its confirmation,
  // without a time limit of its own.
  virtual base::Status TerminateCall() = 0;
  // The same, giving up when `token` fires.
  virtual base::Status TerminateCall(const base::CancelToken& token) = 0;
  // Writes the counts of repeated warnings not yet reported (Destroy does
  // too), for an exit that skips the clean-up. Any thread, handlers too.
  virtual void FlushWarnings() = 0;
};

class Client final : public ZelvoClient {
 public:
  explicit Client(std::shared_ptr<const base::ClientConfigInterface> callInfo, std::shared_ptr<base::Logger> logger);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;
  ~Client() override;

  base::Status Call() override;
  void Destroy() override;
  void FlushWarnings() override;
  void SetConnectedHandler(ConnectedHandler handler) override { connectedHandler = std::move(handler); }
  void SetDataChannelHandler(DataChannelReceivedHandler handler) override {
    dataChannelReceivedHandler = std::move(handler);
  }
  void SetTerminatedHandler(TerminatedHandler handler) override { terminatedHandler = std::move(handler); }
  void SetMediaLostHandler(MediaLostHandler handler) override { mediaLostHandler = std::move(handler); }
  base::Status TerminateCall() override;
  base::Status TerminateCall(const base::CancelToken& token) override;

  // Flags; options change them before the stack is built.
  bool sfuCapable = true;           // offer carries "a=sfu-capable"
  bool sendPong = true;             // a data-channel "ping" is answered
  bool sendOnly = false;            // "a=sendrecv" becomes "a=sendonly" in the sent offer
  bool useH264Codec = false;        // H.264 instead of VP8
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

  std::shared_ptr<const base::ClientConfigInterface> callInfo;
  std::shared_ptr<webrtc::PeerConnection> peerConnection;
  std::unique_ptr<tarnlink::Call> call;
  ConnectedHandler connectedHandler;
  TerminatedHandler terminatedHandler;
  DataChannelReceivedHandler dataChannelReceivedHandler;
  MediaLostHandler mediaLostHandler;
  std::shared_ptr<base::Logger> logger;
  // The far end decides what arrives on the data channel and how often.
  base::WarningLimiter dataChannelWarnings{logger};
  std::unique_ptr<MediaLossWatch> mediaLossWatch;  // made with the stack

  // Kept for the connected handler and the data-channel replies.
  std::shared_ptr<webrtc::LocalTrack> videoTrack;
  std::shared_ptr<webrtc::LocalTrack> audioTrack;
  std::shared_ptr<webrtc::DataChannel> dataChannel;
  // Connected or completed at the last reported state; only the stack's
  // event thread touches it.
  bool iceConnected = false;

  std::mutex pictureLossMu;
  bool destroyed = false;  // under pictureLossMu: no new picture-loss tasks
  std::vector<std::unique_ptr<PictureLossTask>> pictureLossTasks;
};

using ClientOption = std::function<void(Client&)>;

ClientOption WithH264Codec();
ClientOption WithSendOnly();
// `handler` runs before each signaling dial attempt after the first; it must
// return quickly.
ClientOption WithSignalingRedialHandler(std::function<void()> handler);
// `handler` runs once per video packet a viewer asks for again (RTCP NACK);
// it must return quickly.
ClientOption WithRetransmissionHandler(std::function<void(rtp::RetransmitOutcome)> handler);

// Builds the peer connection and the call session (whose signaling link
// starts dialling at once); starts no call.
base::Result<std::unique_ptr<ZelvoClient>> NewClient(std::shared_ptr<const base::ClientConfigInterface> config,
                                                     std::vector<ClientOption> options = {});

}  // namespace sorrel
