#pragma once
// The SRT listener: MPEG-TS publishers over SRT (libsrt, listener mode), one
// at a time on the listener's own thread, each read through a TsReader into
// the same media packets an RTMP publisher's session reads.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.h"
#include "rtmp/listen_address.h"
#include "rtmp/packet_reader.h"
#include "srt/ts_reader.h"

namespace srtserver {

struct SrtSettings {
  // SRT's own encryption (AES, keys from this passphrase); empty: none.
  std::string passphrase;
  // SRT's receiver latency: how long lost packets may take to be sent again.
  std::chrono::milliseconds latency{120};
};

// Callers waiting for their answer once the handshake is through.
inline constexpr int kSrtBacklog = 4;

// A bound, listening SRT socket not yet served (as rtmp::ListenSocket is
// for RTMP): bound before the platform is contacted, so a busy port ends the
// bridge early. Callers that arrive before it is served wait in its backlog.
// Until it is served, callers are let into the backlog and their key is
// checked when they are taken from it.
struct HandshakeGate;
class SrtListener;
struct SrtHooks;

class SrtSocket {
 public:
  SrtSocket();
  SrtSocket(SrtSocket&& o) noexcept;
  SrtSocket& operator=(SrtSocket&& o) noexcept;
  SrtSocket(const SrtSocket&) = delete;
  SrtSocket& operator=(const SrtSocket&) = delete;
  ~SrtSocket();

  explicit operator bool() const { return id_ >= 0; }
  // The bound UDP port, 0 when there is no socket.
  int port() const;
  bool encrypted() const { return encrypted_; }

 private:
  friend base::Result<SrtSocket> bindSrtListener(const rtmp::ListenAddress&, const SrtSettings&);
  friend std::unique_ptr<SrtListener> startSrtListener(SrtSocket, const std::string&, SrtHooks);
  int id_ = -1;
  bool encrypted_ = false;
  std::unique_ptr<HandshakeGate> gate_;
};

// Binds the address's UDP port and listens with these settings. The error
// text follows "SRT server not started: " in the log: the address and the
// reason, e.g. "srt://0.0.0.0:9000: Operation not supported: Another socket is bound to that port".
base::Result<SrtSocket> bindSrtListener(const rtmp::ListenAddress& address, const SrtSettings& settings);

// Why a caller was turned away.
enum class Refusal {
  WrongKey,         // its streamid's key is not the stream key
  NotPublishing,    // its streamid asks for something else than m=publish
  Busy,             // a publisher is being served (or prepared) already
  WrongPassphrase,  // its passphrase is not the listener's
  NoPassphrase,     // the listener has one, the caller none
};

struct SrtHooks {
  // After the socket listens, before the first caller is served.
  std::function<void()> onListening;
  // During a caller's handshake, on libsrt's thread: whether the key its
  // streamid offers is the stream key. Empty: any key. Must not block.
  std::function<bool(std::string_view key)> acceptsKey;
  // Whether a publisher is being served elsewhere (the RTMP side); callers
  // are then refused as Busy. On the accepting thread; must not block.
  std::function<bool()> busy;
  // Each caller turned away, on libsrt's thread or the accepting one. Must not block.
  std::function<void(Refusal)> onRefused;
  // A caller let in whose stream did not get under way, and why (on the
  // serving thread).
  std::function<void(const std::string&)> onDropped;
  // Each prepared publisher, on the serving thread; returns when its session ended.
  std::function<void(rtmp::PacketReader&)> session;
  // From the handshake to the first access unit with its SPS and PPS.
  std::chrono::steady_clock::duration prepareDeadline = std::chrono::seconds(15);
  // A session whose publisher sends no media packet for this long ends.
  std::chrono::milliseconds silenceLimit{10'000};
  TsLimits limits;
};

class SrtListener {
 public:
  virtual ~SrtListener() = default;
  virtual bool listening() const = 0;
  // The bound UDP port, 0 when not listening.
  virtual int port() const = 0;
  // Closes the socket and the connection being served, joins the thread.
  // Idempotent; the destructor calls it.
  virtual void stop() = 0;
};

// Logs "SRT server listening: " and listenUrl, then serves callers on the
// bound socket, one at a time: a thread of its own takes each caller from
// the backlog at once and checks it, and while one is prepared or served
// the others are refused as Busy (after their passphrase and key are
// checked, so each is told the first thing wrong with it).
std::unique_ptr<SrtListener> startSrtListener(SrtSocket socket, const std::string& listenUrl, SrtHooks hooks);

}  // namespace srtserver
