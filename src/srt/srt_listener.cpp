#include "srt/srt_listener.h"

#include <netdb.h>
#include <netinet/in.h>
#include <srt/access_control.h>
#include <srt/srt.h>
#include <sys/socket.h>
#include <syslog.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "base/cancel.h"
#include "base/channel.h"
#include "base/log.h"
#include "base/url.h"
#include "srt/stream_id.h"

namespace srtserver {

namespace {

constexpr auto kAcceptRetry = std::chrono::seconds(1);
// A live-mode message is at most 1456 bytes (seven TS packets are 1316).
constexpr std::size_t kMessageBuffer = 1500;

void discardLog(void*, int, const char*, int, const char*, const char*) {}

// libsrt is one per process and counts its starts; each is paired with a
// cleanup, the last of which ends its threads. Its log would go to standard
// error: the bridge keeps its own.
void startLibrary() {
  srt_startup();
  srt_setloglevel(LOG_CRIT);
  srt_setloghandler(nullptr, &discardLog);
}

// libsrt's text, and the system's reason under it when there is one.
std::string lastError() {
  int systemError = 0;
  srt_getlasterror(&systemError);
  std::string text = srt_getlasterror_str();
  if (systemError != 0) text += std::string(": ") + std::strerror(systemError);
  return text;
}

template <typename T>
bool setFlag(SRTSOCKET s, SRT_SOCKOPT option, const T& value) {
  return srt_setsockflag(s, option, &value, sizeof value) == 0;
}

int rejectCode(Refusal r) {
  switch (r) {
    case Refusal::WrongKey: return SRT_REJX_FORBIDDEN;
    case Refusal::NotPublishing: return SRT_REJX_BAD_MODE;
    case Refusal::Busy: return SRT_REJX_CONFLICT;
    default: return SRT_REJX_UNAUTHORIZED;
  }
}

// One caller's stream as the publisher session reads it.
class SrtConnection final : public rtmp::PacketReader {
 public:
  SrtConnection(SRTSOCKET socket, std::chrono::milliseconds silenceLimit)
      : socket_(socket), silenceLimit_(silenceLimit) {}
  ~SrtConnection() override { close(); }

  // Reads until the first access unit with its parameter sets (H.264, HEVC
  // or AV1); the decoder configurations and codec names read on the way are
  // kept for the session.
  base::Status prepare(base::TimePoint deadline, const TsLimits& limits, std::chrono::seconds bound) {
    deadline_ = deadline;
    deadlineText_ = fmt::format("no video access unit with its parameter sets within {} s", bound.count());
    auto reader = TsReader::open([this](std::span<std::uint8_t> out) { return receive(out); }, limits);
    if (!reader) return tl::unexpected(reader.error());
    reader_ = std::move(*reader);
    std::optional<rtmp::MediaPacket> videoConfig, audioConfig;
    for (;;) {
      auto p = reader_->next();
      if (!p) return tl::unexpected(p.error());
      switch (p->kind) {
        case rtmp::kH264DecoderConfig:
        case rtmp::kHevcDecoderConfig:
        case rtmp::kAv1DecoderConfig: videoConfig = std::move(*p); break;
        case rtmp::kAacDecoderConfig: audioConfig = std::move(*p); break;
        case rtmp::kOtherVideo: case rtmp::kOtherAudio: pending_.push_back(std::move(*p)); break;  // once per stream
        case rtmp::kH264AccessUnit:
        case rtmp::kHevcFrame:
        case rtmp::kAv1Frame:
          if (videoConfig) pending_.push_back(std::move(*videoConfig));
          if (audioConfig) pending_.push_back(std::move(*audioConfig));
          pending_.push_back(std::move(*p));
          return {};
        default: break;  // sound before the picture starts is dropped
      }
    }
  }

  base::Result<rtmp::MediaPacket> readPacket() override {
    if (!pending_.empty()) {
      rtmp::MediaPacket p = std::move(pending_.front());
      pending_.pop_front();
      return p;
    }
    deadline_ = base::Clock::now() + silenceLimit_;
    deadlineText_ = fmt::format("no SRT media for {} s",
                                std::chrono::duration_cast<std::chrono::seconds>(silenceLimit_).count());
    return reader_->next();
  }

  void close() override {
    if (!closed_.exchange(true)) srt_close(socket_);
  }

 private:
  // One SRT message at a time, handed out in as many pieces as the demuxer asks for.
  base::Result<std::size_t> receive(std::span<std::uint8_t> out) {
    if (at_ == end_) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - base::Clock::now()).count();
      if (left <= 0) return base::fail(deadlineText_);
      const int timeoutMs = static_cast<int>(std::min<std::int64_t>(left, INT_MAX));
      setFlag(socket_, SRTO_RCVTIMEO, timeoutMs);
      const int n = srt_recvmsg(socket_, reinterpret_cast<char*>(message_.data()), static_cast<int>(message_.size()));
      if (n < 0) {
        const int code = srt_getlasterror(nullptr);
        if (code == SRT_ETIMEOUT || base::Clock::now() >= deadline_) return base::fail(deadlineText_);
        if (code == SRT_ECONNLOST || code == SRT_ENOCONN || code == SRT_EINVSOCK) return base::fail("SRT connection closed");
        return base::fail(lastError());
      }
      if (n == 0) return 0;
      at_ = 0;
      end_ = static_cast<std::size_t>(n);
    }
    const std::size_t k = std::min(out.size(), end_ - at_);
    std::memcpy(out.data(), message_.data() + at_, k);
    at_ += k;
    return k;
  }

  const SRTSOCKET socket_;
  const std::chrono::milliseconds silenceLimit_;
  std::atomic<bool> closed_{false};
  base::TimePoint deadline_{};
  std::string deadlineText_;
  std::array<std::uint8_t, kMessageBuffer> message_{};
  std::size_t at_ = 0, end_ = 0;
  std::unique_ptr<TsReader> reader_;
  std::deque<rtmp::MediaPacket> pending_;
};

class Listener;

}  // namespace

// What libsrt's handshake callback reaches: the listener once it is served.
// It lives as long as the listening socket, and so holds the socket's use of
// libsrt.
struct HandshakeGate {
  HandshakeGate() { startLibrary(); }
  ~HandshakeGate() { srt_cleanup(); }
  HandshakeGate(const HandshakeGate&) = delete;
  HandshakeGate& operator=(const HandshakeGate&) = delete;

  std::mutex mu;
  Listener* listener = nullptr;  // guarded by mu
};

namespace {

// Two threads: one takes callers from the backlog at once and checks them
// (passphrase, key, whether one is held already), so each caller turned
// away is told why while a publisher is served; the other prepares and
// serves the caller let in.
class Listener final : public SrtListener {
 public:
  Listener() = default;
  Listener(SRTSOCKET socket, bool encrypted, std::unique_ptr<HandshakeGate> gate, SrtHooks hooks)
      : socket_(socket), encrypted_(encrypted), gate_(std::move(gate)), hooks_(std::move(hooks)) {
    sockaddr_storage addr{};
    int len = sizeof addr;
    if (srt_getsockname(socket_, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port_ = addr.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                                         : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
    {
      std::lock_guard lock(gate_->mu);
      gate_->listener = this;
    }
    if (hooks_.onListening) hooks_.onListening();
    sessions_ = std::thread([this] { serveLoop(); });
    accepting_ = std::thread([this] { acceptLoop(); });
  }
  ~Listener() override { stop(); }

  bool listening() const override { return socket_ != SRT_INVALID_SOCK; }
  int port() const override { return port_; }

  void stop() override {
    if (!accepting_.joinable()) return;
    stopping_ = true;
    {
      std::lock_guard lock(gate_->mu);
      gate_->listener = nullptr;
    }
    srt_close(socket_);  // wakes the accept; no handshake callback runs after it returns
    {
      std::lock_guard lock(mu_);
      if (current_ != nullptr) current_->close();
    }
    wake_.notify_all();
    accepting_.join();
    handOver_.close();
    sessions_.join();
    while (auto left = handOver_.tryPop()) srt_close(*left);
    socket_ = SRT_INVALID_SOCK;
  }

  // On libsrt's thread, with the gate's lock held: the streamid is all
  // there is to go by before the encryption is through.
  int handshake(SRTSOCKET caller, const char* streamId) {
    auto refusal = keyRefusal(streamId ? streamId : "");
    if (!refusal) return 0;
    srt_setrejectreason(caller, rejectCode(*refusal));
    if (hooks_.onRefused) hooks_.onRefused(*refusal);
    return -1;
  }

 private:
  std::optional<Refusal> keyRefusal(std::string_view streamId) const {
    const StreamId id = parseStreamId(streamId);
    if (!id.publishes) return Refusal::NotPublishing;
    if (hooks_.acceptsKey && !hooks_.acceptsKey(id.key)) return Refusal::WrongKey;
    return std::nullopt;
  }

  void acceptLoop() {
    while (!stopping_) {
      sockaddr_storage from{};
      int fromLen = sizeof from;
      const SRTSOCKET caller = srt_accept(socket_, reinterpret_cast<sockaddr*>(&from), &fromLen);
      if (caller == SRT_INVALID_SOCK) {
        std::unique_lock lock(mu_);
        wake_.wait_for(lock, kAcceptRetry, [this] { return stopping_.load(); });
        continue;
      }
      if (auto refusal = check(caller)) {
        if (hooks_.onRefused) hooks_.onRefused(*refusal);
        srt_close(caller);
        continue;
      }
      held_ = true;
      if (!handOver_.offer(caller)) srt_close(caller);  // closed: stopping
    }
  }

  std::optional<Refusal> check(SRTSOCKET caller) {
    // The listener does not enforce encryption, so that a caller with the
    // wrong passphrase arrives here and is told of in a line.
    if (encrypted_) {
      int state = SRT_KM_S_UNSECURED, len = sizeof state;
      srt_getsockflag(caller, SRTO_KMSTATE, &state, &len);
      if (state != SRT_KM_S_SECURED)
        return state == SRT_KM_S_BADSECRET ? Refusal::WrongPassphrase : Refusal::NoPassphrase;
    }
    // Callers that came before the listener was served have not been checked yet.
    std::array<char, 513> streamId{};
    int idLen = static_cast<int>(streamId.size()) - 1;
    if (srt_getsockflag(caller, SRTO_STREAMID, streamId.data(), &idLen) != 0) idLen = 0;
    if (auto refusal = keyRefusal(std::string_view(streamId.data(), static_cast<std::size_t>(std::max(idLen, 0)))))
      return refusal;
    if (held_ || (hooks_.busy && hooks_.busy())) return Refusal::Busy;
    return std::nullopt;
  }

  void serveLoop() {
    while (auto caller = handOver_.pop()) {
      serve(*caller);
      held_ = false;
    }
  }

  void serve(SRTSOCKET caller) {
    SrtConnection conn(caller, hooks_.silenceLimit);
    {
      std::lock_guard lock(mu_);
      current_ = &conn;
    }
    if (stopping_) conn.close();
    const auto bound = std::chrono::duration_cast<std::chrono::seconds>(hooks_.prepareDeadline);
    if (auto st = conn.prepare(base::Clock::now() + hooks_.prepareDeadline, hooks_.limits, bound); !st) {
      if (!stopping_ && hooks_.onDropped) hooks_.onDropped(st.error().message());
    } else if (hooks_.session) {
      hooks_.session(conn);
    }
    conn.close();
    std::lock_guard lock(mu_);
    current_ = nullptr;
  }

  SRTSOCKET socket_ = SRT_INVALID_SOCK;
  bool encrypted_ = false;
  std::unique_ptr<HandshakeGate> gate_;
  SrtHooks hooks_;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> held_{false};  // a caller is being prepared or served
  base::Channel<SRTSOCKET> handOver_{1};
  std::mutex mu_;
  std::condition_variable wake_;
  SrtConnection* current_ = nullptr;  // guarded by mu_
  std::thread accepting_;
  std::thread sessions_;
};

int onHandshake(void* opaque, SRTSOCKET caller, int, const sockaddr*, const char* streamId) {
  auto& gate = *static_cast<HandshakeGate*>(opaque);
  std::lock_guard lock(gate.mu);
  if (gate.listener == nullptr) return 0;  // not served yet: checked when taken from the backlog
  return gate.listener->handshake(caller, streamId);
}

}  // namespace

SrtSocket::SrtSocket() = default;
SrtSocket::SrtSocket(SrtSocket&& o) noexcept
    : id_(std::exchange(o.id_, -1)), encrypted_(o.encrypted_), gate_(std::move(o.gate_)) {}

SrtSocket& SrtSocket::operator=(SrtSocket&& o) noexcept {
  if (this != &o) {
    if (id_ >= 0) srt_close(id_);
    id_ = std::exchange(o.id_, -1);
    encrypted_ = o.encrypted_;
    gate_ = std::move(o.gate_);
  }
  return *this;
}

SrtSocket::~SrtSocket() {
  if (id_ >= 0) srt_close(id_);
}

int SrtSocket::port() const {
  if (id_ < 0) return 0;
  sockaddr_storage addr{};
  int len = sizeof addr;
  if (srt_getsockname(id_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) return 0;
  if (addr.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

base::Result<SrtSocket> bindSrtListener(const rtmp::ListenAddress& address, const SrtSettings& settings) {
  SrtSocket out;
  out.gate_ = std::make_unique<HandshakeGate>();
  const std::string where = base::redactedUrl(address.url);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  const std::string port = address.port.empty() ? "0" : address.port;
  if (int rc = ::getaddrinfo(address.host.empty() ? nullptr : address.host.c_str(), port.c_str(), &hints, &res); rc != 0)
    return base::fail(where + ": " + (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> guard(res, ::freeaddrinfo);

  out.id_ = srt_create_socket();
  if (out.id_ < 0) return base::fail(where + ": " + lastError());
  const int latency = static_cast<int>(settings.latency.count());
  const bool enforce = false;
  bool ok = setFlag(out.id_, SRTO_LATENCY, latency) && setFlag(out.id_, SRTO_ENFORCEDENCRYPTION, enforce);
  if (ok && !settings.passphrase.empty())
    ok = srt_setsockflag(out.id_, SRTO_PASSPHRASE, settings.passphrase.data(),
                         static_cast<int>(settings.passphrase.size())) == 0;
  if (ok && res->ai_family == AF_INET6) ok = setFlag(out.id_, SRTO_IPV6ONLY, 0);
  if (!ok) return base::fail(where + ": " + lastError());
  if (srt_bind(out.id_, res->ai_addr, static_cast<int>(res->ai_addrlen)) != 0)
    return base::fail(where + ": " + lastError());
  out.encrypted_ = !settings.passphrase.empty();
  // Installed before it listens: no caller gets past the handshake unseen.
  srt_listen_callback(out.id_, &onHandshake, out.gate_.get());
  if (srt_listen(out.id_, kSrtBacklog) != 0) return base::fail(where + ": " + lastError());
  return out;
}

std::unique_ptr<SrtListener> startSrtListener(SrtSocket socket, const std::string& listenUrl, SrtHooks hooks) {
  if (!socket) return std::make_unique<Listener>();
  base::log::println("SRT server listening:", base::redactedUrl(listenUrl));
  const SRTSOCKET id = std::exchange(socket.id_, -1);
  return std::make_unique<Listener>(id, socket.encrypted_, std::move(socket.gate_), std::move(hooks));
}

}  // namespace srtserver
