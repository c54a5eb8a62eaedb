#pragma once
// The WebRTC peer connection as the conference client sees it: plain C++,
// no GStreamer or GLib types. The implementation on webrtcbin lives in the
// gst_*.cpp files of this folder; tests above it use a fake.
//
// Callbacks registered here are never run on webrtcbin's own threads: the
// implementation hands every event to a thread of its own, so a handler may
// call back into the peer connection (and may block, holding up only the
// events of its own kind).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/cancel.h"
#include "base/result.h"
#include "rtp/retransmitter.h"
#include "rtp/rtp_writer.h"

namespace sorrel::webrtc {

enum class IceConnectionState { New, Checking, Connected, Completed, Disconnected, Failed, Closed };

// "new", "checking", "connected", "completed", "disconnected", "failed", "closed".
std::string_view iceConnectionStateName(IceConnectionState state);

enum class SdpType { Offer, Answer };

struct SessionDescription {
  SdpType type = SdpType::Offer;
  std::string sdp;  // CR LF line ends
};

struct RtcpFeedback {
  std::string type;       // "nack", "goog-remb", ...
  std::string parameter;  // "pli" or empty
};

struct Codec {
  std::string mimeType;  // "video/H264", "video/VP8", "audio/opus"
  std::uint32_t clockRate = 0;
  std::uint16_t channels = 0;  // 0: not announced
  std::vector<RtcpFeedback> feedback;
  std::uint8_t payloadType = 0;
};

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // a password; never logged
};

// A track that answers its receivers' NACKs (RFC 4585) from a history of
// what it sent: with RTX (RFC 4588) where the answer accepts it, else with
// the packets themselves on the track's own stream.
struct RetransmissionInit {
  std::uint8_t rtxPayloadType = 0;  // offered with "apt=" the codec's payload type
  rtp::RetransmitOptions options;
  // Once per packet asked for, with what became of the request; on a
  // streaming thread of the stack, so it must return quickly.
  std::function<void(rtp::RetransmitOutcome)> onRequest;
};

// One local track that forwards ready-made RTP packets.
struct TrackInit {
  std::string id;        // "video", "audio"
  std::string streamId;  // shared by the tracks of one participant
  Codec codec;           // the only codec offered for the track
  std::optional<RetransmissionInit> retransmission;
  // Simulcast layers offered, top first (e.g. {"f", "h", "q"}); empty: one
  // stream. Each rid is 1 to 16 letters, digits, '-' or '_'; two to four of
  // them. The layers share the track's codec, payload type and retransmission.
  std::vector<std::string> simulcastRids;
};

struct DataChannelInit {
  std::string label;
  std::uint16_t id = 0;
  bool negotiated = true;  // no in-band open handshake
  bool ordered = true;     // reliable: no lifetime or retransmit limit
};

struct PeerConnectionConfig {
  std::vector<IceServer> iceServers;
  std::vector<TrackInit> tracks;  // one transceiver each, in this order
  std::optional<DataChannelInit> dataChannel;
  std::chrono::milliseconds rtcpReportInterval{1000};
};

// A local track; writeRTP may be called from any thread. Packets written
// before the media transport is up are dropped (and the write succeeds).
class LocalTrack : public rtp::RTPWriter {
 public:
  virtual const std::string& id() const = 0;
  // The SSRC announced for the track. Packets leave with the header they are
  // given, so a writer stamps them with streamIdentity(): this SSRC and the
  // track's payload type.
  virtual std::uint32_t ssrc() const = 0;
  // Whether the remote description in force lets the track send: its
  // section is neither rejected (port 0) nor inactive. False before one is
  // applied. While false, writes send nothing and succeed.
  virtual bool sending() const = 0;
  // The SSRC offered for the track's RTX stream; none without retransmission.
  virtual std::optional<std::uint32_t> rtxSsrc() const { return std::nullopt; }
  // The RTX payload type the answer in force accepted; none: a packet asked
  // for again is sent as it was, on the track's own stream.
  virtual std::optional<std::uint8_t> rtxPayloadType() const { return std::nullopt; }
  // The lower simulcast layers (the track itself is the top layer), in the
  // order offered after the first rid, each its own SSRC with its own NACK
  // answers, key-frame requests and receiver feedback; empty when the track
  // offered none. A layer's sending() is true only while the answer in force
  // accepted simulcast with its rid. A layer answers NACKs with the packets
  // themselves, never RTX.
  virtual std::vector<std::shared_ptr<LocalTrack>> simulcastLayers() const { return {}; }
  // Whether the answer in force accepted simulcast for this track: its
  // section lists at least one of our rids in "a=simulcast:recv", not paused
  // ("~"), and maps the rtp-stream-id header extension. While it does, every
  // packet of each layer, the top one too, carries its rid in that extension
  // (and the mid in the mid extension where the answer maps it), and the top
  // layer sends only if its own rid was accepted.
  virtual bool simulcastAccepted() const { return false; }
};

// A track the remote peer sends. Its packets are read and discarded by the
// implementation.
class RemoteTrack {
 public:
  virtual ~RemoteTrack() = default;
  virtual const std::string& mimeType() const = 0;  // e.g. "video/H264"
  virtual std::uint32_t ssrc() const = 0;
  // Sends one RTCP Picture Loss Indication for this track; fails once the
  // peer connection is closed.
  virtual base::Status sendPictureLossIndication() = 0;
};

class DataChannel {
 public:
  // One message, text or binary alike; `binary` tells which.
  using MessageHandler = std::function<void(const std::vector<std::uint8_t>& message, bool binary)>;

  virtual ~DataChannel() = default;
  virtual const std::string& label() const = 0;
  virtual base::Status sendBinary(std::span<const std::uint8_t> message) = 0;
  // Messages are delivered one at a time, in order, on one thread.
  virtual void setMessageHandler(MessageHandler handler) = 0;
  virtual void setOpenHandler(std::function<void()> handler) = 0;
};

class PeerConnection {
 public:
  using IceStateHandler = std::function<void(IceConnectionState)>;
  using TrackHandler = std::function<void(std::shared_ptr<RemoteTrack>)>;

  virtual ~PeerConnection() = default;

  virtual base::Result<SessionDescription> createOffer() = 0;
  virtual base::Result<SessionDescription> createAnswer() = 0;
  virtual base::Status setLocalDescription(const SessionDescription& description) = 0;
  virtual base::Status setRemoteDescription(const SessionDescription& description) = 0;
  // The current local description with the candidates gathered so far (and
  // the end-of-candidates marker once gathering is complete).
  virtual base::Result<std::string> localDescriptionText() = 0;
  // A token that fires when ICE gathering is complete (at once if it already
  // is) or when the peer connection is closed.
  virtual base::CancelToken gatheringComplete() = 0;

  virtual void setIceConnectionStateHandler(IceStateHandler handler) = 0;
  // Once per remote track, on a thread of the peer connection's own.
  virtual void setTrackHandler(TrackHandler handler) = 0;
  // The peer connection never starts a renegotiation on its own; the handler
  // only hears that the stack would want one.
  virtual void setNegotiationNeededHandler(std::function<void()> handler) = 0;

  // The tracks of PeerConnectionConfig::tracks, in the same order.
  virtual std::vector<std::shared_ptr<LocalTrack>> localTracks() const = 0;
  // The configured data channel, or null when none was configured.
  virtual std::shared_ptr<DataChannel> dataChannel() const = 0;

  // Stops all media and callbacks; idempotent. Pending operations return
  // errors, waits on gatheringComplete() end.
  virtual void close() = 0;
};

using PeerConnectionFactory =
    std::function<base::Result<std::shared_ptr<PeerConnection>>(const PeerConnectionConfig& config)>;

// The webrtcbin implementation.
base::Result<std::shared_ptr<PeerConnection>> newPeerConnection(const PeerConnectionConfig& config);

}  // namespace sorrel::webrtc
