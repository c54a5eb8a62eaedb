// sorrel_call_probe: drives sorrel::newClient for the integration tests
// (tests/integration/test_sorrel_client.py), which play the platform: a Tarn
// server and an aiortc media peer.
//
// Events go to stderr, one line each, "PROBE <event>"; the client's own log
// lines go to stdout. Commands come on stdin, one per line:
//   destroy     destroy() (also while call() is still running)
//   terminate   terminateCall() with a 5 s bound
//   unfeedback  clears the tracks' receiver feedback handlers, then says
//               "feedback cleared"
//   quit / EOF  destroy and exit
//
// Usage: sorrel_call_probe --sig URL [--token T] [--stun URL]... [--turn URL]...
//          [--turn-user U] [--turn-pass P] [--h264] [--send-only] [--no-call]
//          [--video ANNEXB_FILE] [--fps N] [--prewrite N] [--audio] [--feedback]
//          [--abs-send-time ID]
// --audio also writes one small Opus-typed packet per video frame to the
// audio track. --feedback reports what the tracks' receivers report of
// their path ("feedback video remb BPS", "feedback audio lost FRACTION").
// --abs-send-time stamps each video packet with the abs-send-time header
// extension under ID (what a receiver's REMB estimator reads), although the
// offer does not announce it.

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "base/cancel.h"
#include "h264/rtp_packetizer.h"
#include "rtp/rtp_stream.h"
#include "sorrel/client.h"

namespace {

std::mutex eventMu;

template <typename... Args>
void event(const char* format, const Args&... args) {
  std::lock_guard lk(eventMu);
  std::fprintf(stderr, "PROBE ");
  if constexpr (sizeof...(Args) == 0) {
    std::fputs(format, stderr);
  } else {
    std::fprintf(stderr, format, args...);
  }
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

std::string hex(const std::vector<std::uint8_t>& bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0x0F]);
  }
  return out;
}

struct Args {
  std::string sig, token = "token", turnUser, turnPass, video;
  std::vector<std::string> stun, turn;
  bool h264 = false, sendOnly = false, noCall = false, audio = false, feedback = false;
  int fps = 30, prewrite = 0, absSendTime = 0;
};

class ProbeConfig final : public base::ClientConfigInterface {
 public:
  explicit ProbeConfig(const Args& a) : a_(a) {}
  std::string getAuthToken() const override { return a_.token; }
  std::string getClientID() const override { return "probe-client"; }
  std::string getConfID() const override { return "probe-conf"; }
  std::string getSigEndpoint() const override { return a_.sig; }
  std::string getDisplayname() const override { return "Probe Feed"; }
  std::vector<std::string> getStunServers() const override { return a_.stun; }
  std::string getTurnServerPassword() const override { return a_.turnPass; }
  std::vector<std::string> getTurnServerURLs() const override { return a_.turn; }
  std::string getTurnServerUsername() const override { return a_.turnUser; }

 private:
  Args a_;
};

// Access units of an Annex-B stream with access unit delimiters; the
// delimiters themselves are left out.
std::vector<std::vector<base::SharedBytes>> readAccessUnits(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  auto data = std::make_shared<const base::Buffer>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  const base::Buffer& b = *data;
  std::vector<std::pair<std::size_t, std::size_t>> nals;  // begin, end
  std::size_t start = std::string::npos;
  for (std::size_t i = 0; i + 3 <= b.size(); ++i) {
    if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
      if (start != std::string::npos) {
        std::size_t end = i;
        while (end > start && b[end - 1] == 0) --end;  // zero_byte of a 4-byte start code
        nals.emplace_back(start, end);
      }
      start = i + 3;
      i += 2;
    }
  }
  if (start != std::string::npos && start < b.size()) nals.emplace_back(start, b.size());

  std::vector<std::vector<base::SharedBytes>> units;
  for (auto [begin, end] : nals) {
    if (end <= begin) continue;
    if ((b[begin] & 0x1F) == 9) {  // access unit delimiter
      units.emplace_back();
      continue;
    }
    if (units.empty()) units.emplace_back();
    units.back().emplace_back(data, begin, end - begin);
  }
  std::erase_if(units, [](const auto& u) { return u.empty(); });
  return units;
}

// Writes the file's access units to the video track, looping, paced at fps.
class VideoWriter {
 public:
  VideoWriter(std::vector<std::vector<base::SharedBytes>> units, int fps, int absSendTime)
      : units_(std::move(units)), fps_(fps), absSendTime_(absSendTime) {}
  ~VideoWriter() { stop(); }

  void start(std::shared_ptr<rtp::RTPWriter> track, std::shared_ptr<rtp::RTPWriter> audio) {
    if (units_.empty() || thread_.joinable()) return;
    thread_ = std::thread([this, track, audio] { run(*track, audio.get()); });
  }
  void stop() {
    stop_.cancel();
    if (thread_.joinable()) thread_.join();
  }

 private:
  void run(rtp::RTPWriter& track, rtp::RTPWriter* audio) {
    rtp::Packet sound;
    sound.payloadType = 111;
    sound.ssrc = 0x0A0D10;
    sound.payload = base::SharedBytes(base::Buffer(40, 0xAA));
    if (audio != nullptr) {
      if (auto identity = audio->streamIdentity()) {
        sound.ssrc = identity->ssrc;
        sound.payloadType = identity->payloadType;
      }
    }
    // Another payload type than the negotiated one, and a drawn SSRC: the
    // stream takes the track's identity, as the bridge's does.
    const h264::RtpPacketizer packetizer;
    rtp::Stream stream(100, h264::kClockRate);
    stream.initialize();
    event("video ssrc %u pt 100", stream.ssrc());
    if (auto identity = track.streamIdentity()) stream.adopt(*identity);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / fps_);
    auto next = base::Clock::now();
    for (std::int64_t frame = 0; !stop_.waitUntil(next); ++frame, next += period) {
      const auto& unit = units_[static_cast<std::size_t>(frame) % units_.size()];
      auto packets = packetizer.packetize(unit);
      stream.stamp(packets, frame * period.count());
      if (absSendTime_ > 0) stampSendTime(packets);
      for (const auto& packet : packets) {
        if (auto st = track.writeRTP(packet); !st) {
          event("video write error %s", st.error().message().c_str());
          return;
        }
      }
      if (audio != nullptr) {
        sound.sequenceNumber = static_cast<std::uint16_t>(frame);
        sound.timestamp = static_cast<std::uint32_t>(frame * 1600);
        if (auto st = audio->writeRTP(sound); !st) event("audio write error %s", st.error().message().c_str());
      }
    }
  }

  // 6.18 fixed-point seconds, 24 bits, in a one-byte-form extension.
  void stampSendTime(std::vector<rtp::Packet>& packets) const {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(base::Clock::now().time_since_epoch()).count();
    const auto value = static_cast<std::uint32_t>((static_cast<unsigned __int128>(ns) << 18) / 1'000'000'000) & 0xFFFFFF;
    for (auto& p : packets) {
      p.extension = true;
      p.extensionProfile = 0xBEDE;
      p.extensions = {{static_cast<std::uint8_t>(absSendTime_),
                       {static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 8),
                        static_cast<std::uint8_t>(value)}}};
    }
  }

  std::vector<std::vector<base::SharedBytes>> units_;
  int fps_;
  int absSendTime_;
  base::CancelToken stop_;
  std::thread thread_;
};

bool parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    auto value = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (k == "--sig") a.sig = value();
    else if (k == "--token") a.token = value();
    else if (k == "--stun") a.stun.push_back(value());
    else if (k == "--turn") a.turn.push_back(value());
    else if (k == "--turn-user") a.turnUser = value();
    else if (k == "--turn-pass") a.turnPass = value();
    else if (k == "--video") a.video = value();
    else if (k == "--fps") a.fps = std::stoi(value());
    else if (k == "--prewrite") a.prewrite = std::stoi(value());
    else if (k == "--h264") a.h264 = true;
    else if (k == "--send-only") a.sendOnly = true;
    else if (k == "--no-call") a.noCall = true;
    else if (k == "--audio") a.audio = true;
    else if (k == "--feedback") a.feedback = true;
    else if (k == "--abs-send-time") a.absSendTime = std::stoi(value());
    else return false;
  }
  return !a.sig.empty() && a.fps > 0 && a.absSendTime >= 0 && a.absSendTime < 15;
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse(argc, argv, args)) {
    std::fprintf(stderr, "usage: see the comment at the top of sorrel_call_probe.cpp\n");
    return 2;
  }
  std::vector<sorrel::ClientOption> options;
  if (args.h264) options.push_back(sorrel::withH264Codec());
  if (args.sendOnly) options.push_back(sorrel::withSendOnly());
  auto made = sorrel::newClient(std::make_shared<ProbeConfig>(args), options);
  if (!made) {
    event("new-client error %s", made.error().message().c_str());
    return 1;
  }
  std::unique_ptr<sorrel::ZelvoClient> client = std::move(*made);

  VideoWriter video(args.video.empty() ? std::vector<std::vector<base::SharedBytes>>{} : readAccessUnits(args.video),
                    args.fps, args.absSendTime);
  std::mutex tracksMu;
  std::vector<std::shared_ptr<rtp::RTPWriter>> feedbackTracks;  // under tracksMu
  std::atomic<int> connections{0};
  client->setConnectedHandler([&](bool connected, std::shared_ptr<rtp::RTPWriter> videoTrack,
                                  std::shared_ptr<rtp::RTPWriter> audioTrack) {
    const int n = ++connections;
    event("connected %d %s", n, connected ? "true" : "false");
    if (!videoTrack || !audioTrack) event("connected without tracks");
    if (n == 1 && args.prewrite > 0 && videoTrack) {
      // Written before the secure transport can be up (the test peer holds
      // its DTLS back until it sees this): none of these may ever arrive.
      rtp::Packet junk;
      junk.payloadType = 96;
      junk.payload = base::SharedBytes(base::Buffer(1000, 0xEE));
      for (int i = 0; i < args.prewrite; ++i) {
        junk.sequenceNumber = static_cast<std::uint16_t>(i);
        if (auto st = videoTrack->writeRTP(junk); !st) event("prewrite error %s", st.error().message().c_str());
      }
      event("prewritten %d", args.prewrite);
    }
    if (n == 1 && args.feedback) {
      std::lock_guard lk(tracksMu);
      for (const auto& [name, track] : {std::pair{"video", videoTrack}, std::pair{"audio", audioTrack}}) {
        if (!track) continue;
        track->setReceiverFeedbackHandler([name](const rtp::ReceiverFeedback& f) {
          if (f.rembBps) event("feedback %s remb %lld", name, static_cast<long long>(*f.rembBps));
          if (f.fractionLost) event("feedback %s lost %.6f", name, *f.fractionLost);
        });
        feedbackTracks.push_back(track);
      }
    }
    if (n == 1) video.start(videoTrack, args.audio ? audioTrack : nullptr);
  });
  client->setDataChannelHandler([](const std::vector<std::uint8_t>& message) { event("data %s", hex(message).c_str()); });
  client->setTerminatedHandler([] { event("terminated"); });
  event("ready");

  // Commands run on their own thread, so destroy can end a call that is
  // still waiting on the main thread. Quitting destroys the client too.
  std::thread commands([&] {
    bool destroyed = false;
    for (std::string line; std::getline(std::cin, line);) {
      if (line == "destroy") {
        client->destroy();
        destroyed = true;
        event("destroyed");
      } else if (line == "terminate") {
        auto st = client->terminateCall(base::CancelToken().withTimeout(std::chrono::seconds(5)));
        if (st) event("terminate ok");
        else event("terminate error %s", st.error().message().c_str());
      } else if (line == "unfeedback") {
        std::lock_guard lk(tracksMu);
        for (const auto& track : feedbackTracks) track->setReceiverFeedbackHandler(nullptr);
        event("feedback cleared");
      } else if (line == "quit") {
        break;
      }
    }
    video.stop();
    if (!destroyed) {
      client->destroy();
      event("destroyed");
    }
  });

  if (!args.noCall) {
    auto st = client->call();
    if (st) event("call ok");
    else event("call error %s", st.error().message().c_str());
  }
  commands.join();
  client.reset();
  event("exit");
  return 0;
}
