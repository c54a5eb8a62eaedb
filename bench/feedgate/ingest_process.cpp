// feedgate_ingest_process: the bridge's ingest path alone as a process of its
// own, so bench/run can count its CPU over the same window as other tools'
// on the same RTMP stream.
//
//   feedgate_ingest_process [--listen rtmp://127.0.0.1:0 | rtmps://127.0.0.1:0 | srt://127.0.0.1:PORT]
//                           [--tls-cert PEM --tls-key PEM] [--srt-passphrase P] [--delay MS] [--udp HOST:PORT]
//                           [--max-seconds S] [--video-reencode auto|never|always] [--key-frames cold|warm]
//
// Each line "pli N" on standard input is N picture-loss requests from the
// track's receivers, as webrtcbin reports them (--key-frames: how the
// key frames they get are made while forwarding, video::OnDemandOptions).
//
// Serves one publisher (RTMP; RTMP over TLS with an rtmps:// address and the
// certificate files; MPEG-TS over SRT with an srt:// address, encrypted with a
// passphrase) with the bridge's own listener, publisher session,
// packetizer and jitter buffer. Released packets go to a writer that only
// counts them, or with --udp are serialized and sent as datagrams (what a
// plain RTP sender such as ffmpeg -f rtp does). Prints "port N" once
// listening and one JSON line with the counts when the publisher has gone
// (or after --max-seconds, 600 by default).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <mutex>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/cancel.h"
#include "ingest/publisher_session.h"
#include "rtmp/listener.h"
#include "srt/srt_listener.h"
#include "h264/rtp_packetizer.h"
#include "rtp/rtp_stream.h"

namespace {

class CountingWriter : public rtp::RTPWriter {
 public:
  void setKeyFrameRequestHandler(std::function<void()> handler) override {
    std::lock_guard lock(handlerMu_);
    handler_ = std::move(handler);
  }
  void requestKeyFrame() {
    std::lock_guard lock(handlerMu_);
    if (handler_) handler_();
  }

  base::Status writeRTP(const rtp::Packet& packet) override {
    packets_.fetch_add(1, std::memory_order_relaxed);
    bytes_.fetch_add(packet.marshalSize(), std::memory_order_relaxed);
    return base::ok();
  }
  std::uint64_t packets() const { return packets_.load(); }
  std::uint64_t bytes() const { return bytes_.load(); }

 private:
  std::atomic<std::uint64_t> packets_{0};
  std::atomic<std::uint64_t> bytes_{0};
  std::mutex handlerMu_;
  std::function<void()> handler_;
};

// Serializes into one reused buffer and sends on a connected UDP socket.
class UdpWriter final : public CountingWriter {
 public:
  explicit UdpWriter(int fd) : fd_(fd) {}
  ~UdpWriter() override { ::close(fd_); }
  UdpWriter(const UdpWriter&) = delete;
  UdpWriter& operator=(const UdpWriter&) = delete;

  base::Status writeRTP(const rtp::Packet& packet) override {
    const std::size_t header = packet.headerSize();
    buffer_.resize(header + packet.payload.size());
    packet.marshalHeaderTo(buffer_);
    std::copy_n(packet.payload.data(), packet.payload.size(), buffer_.data() + header);
    // A receiver that is not there is not the sender's failure.
    [[maybe_unused]] auto n = ::send(fd_, buffer_.data(), buffer_.size(), 0);
    return CountingWriter::writeRTP(packet);
  }

 private:
  int fd_;
  std::vector<std::uint8_t> buffer_;
};

int connectUdp(const std::string& hostPort) {
  const auto colon = hostPort.rfind(':');
  if (colon == std::string::npos) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(std::atoi(hostPort.c_str() + colon + 1)));
  if (::inet_pton(AF_INET, hostPort.substr(0, colon).c_str(), &addr.sin_addr) != 1) return -1;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int usage() {
  std::fprintf(stderr,
               "usage: feedgate_ingest_process [--listen rtmp://HOST:PORT|rtmps://HOST:PORT|srt://HOST:PORT] "
               "[--tls-cert PEM --tls-key PEM] [--srt-passphrase P] [--delay MS] [--udp HOST:PORT] "
               "[--max-seconds S] [--video-reencode auto|never|always] [--key-frames cold|warm]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen = "rtmp://127.0.0.1:0";
  std::string udp;
  std::string tlsCert, tlsKey;
  srtserver::SrtSettings srtSettings;
  ingest::SessionOptions options;
  int maxSeconds = 600;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i + 1 >= argc) return usage();
    if (arg == "--listen") listen = argv[++i];
    else if (arg == "--delay") options.delay = std::chrono::milliseconds(std::atoi(argv[++i]));
    else if (arg == "--udp") udp = argv[++i];
    else if (arg == "--tls-cert") tlsCert = argv[++i];
    else if (arg == "--tls-key") tlsKey = argv[++i];
    else if (arg == "--srt-passphrase") srtSettings.passphrase = argv[++i];
    else if (arg == "--max-seconds") maxSeconds = std::atoi(argv[++i]);
    else if (arg == "--video-reencode") {
      auto mode = video::parseReencodeMode(argv[++i]);
      if (!mode) return usage();
      options.videoReencode = *mode;
    }
    else if (arg == "--key-frames") {
      const std::string_view how = argv[++i];
      if (how != "cold" && how != "warm") return usage();
      options.keyFrames.warmDecoder = how == "warm";
    }
    else return usage();
  }

  std::shared_ptr<CountingWriter> writer;
  if (udp.empty()) {
    writer = std::make_shared<CountingWriter>();
  } else {
    const int fd = connectUdp(udp);
    if (fd < 0) {
      std::fprintf(stderr, "feedgate_ingest_process: bad --udp address %s\n", udp.c_str());
      return 2;
    }
    writer = std::make_shared<UdpWriter>(fd);
  }

  rtp::Stream videoStream(h264::kPayloadType, h264::kClockRate);
  videoStream.initialize();
  base::CancelToken sessionDone;
  auto session = [&](rtmp::PacketReader& conn) {
    ingest::runPublisherSession(conn, videoStream, writer, options);
    sessionDone.cancel();
  };
  std::unique_ptr<rtmp::RtmpListener> rtmpListener;
  std::unique_ptr<srtserver::SrtListener> srtListener;
  int port = 0;
  if (listen.rfind("srt://", 0) == 0) {
    auto address = rtmp::parseListenAddress(listen);
    auto socket = address ? srtserver::bindSrtListener(*address, srtSettings) : base::Result<srtserver::SrtSocket>{};
    if (!address || !socket) {
      std::fprintf(stderr, "feedgate_ingest_process: cannot listen on %s\n", listen.c_str());
      return 1;
    }
    srtserver::SrtHooks hooks;
    hooks.session = session;
    srtListener = srtserver::startSrtListener(std::move(*socket), listen, std::move(hooks));
    port = srtListener->port();
  } else {
    rtmp::ListenerHooks hooks;
    hooks.session = session;
    if (listen.rfind("rtmps://", 0) == 0) {
      auto tls = rtmp::TlsServerContext::load(tlsCert, tlsKey);
      if (!tls) {
        std::fprintf(stderr, "feedgate_ingest_process: %s\n", tls.error().message().c_str());
        return 1;
      }
      hooks.tls = std::move(*tls);
      hooks.onTlsFailure = [](const std::string& why) {
        std::fprintf(stderr, "feedgate_ingest_process: TLS handshake failed: %s\n", why.c_str());
      };
    }
    rtmpListener = rtmp::startRtmpListener(listen, std::move(hooks));
    if (!rtmpListener->listening()) {
      std::fprintf(stderr, "feedgate_ingest_process: cannot listen on %s\n", listen.c_str());
      return 1;
    }
    port = rtmpListener->port();
  }
  std::printf("port %d\n", port);
  std::fflush(stdout);
  // Ends with standard input; left running if the process ends first.
  std::thread([writer] {
    for (std::string line; std::getline(std::cin, line);) {
      int n = 0;
      if (std::sscanf(line.c_str(), "pli %d", &n) != 1) continue;
      for (int k = 0; k < n; ++k) writer->requestKeyFrame();
    }
  }).detach();

  const bool served = sessionDone.waitUntil(base::Clock::now() + std::chrono::seconds(maxSeconds));
  if (rtmpListener) rtmpListener->stop();
  if (srtListener) srtListener->stop();
  std::printf("{\"packets\": %llu, \"bytes\": %llu}\n", static_cast<unsigned long long>(writer->packets()),
              static_cast<unsigned long long>(writer->bytes()));
  return served ? 0 : 1;
}
