// RTMP ingest to RTP, whole pipeline, against ffmpeg doing the same job.
//
// A 1080p60 8 Mbit/s x264 stream is encoded once to FLV, then published at
// its own pace (ffmpeg -re -c copy) over loopback twice:
//   1. to feedgate's listener with the publisher session and the jitter
//      buffer, the RTP going to a writer that drops it;
//   2. to `ffmpeg -listen 1 -i rtmp://... -c:v copy -an -f rtp rtp://...`.
// Reported: CPU time (user + system) per second of video and peak RSS of
// each receiver, and the ratio feedgate / ffmpeg.
//
//   ninja -C BUILD ingest_bench && BUILD/bench/feedgate/ingest_bench [seconds]

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "ingest/rtmp_ingest.h"

extern char** environ;

namespace {

struct Usage {
  double cpuSeconds = 0;
  long maxRssKb = 0;
};

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = -1;
  if (::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
  ::posix_spawn_file_actions_destroy(&actions);
  return pid;
}

// Waits for the child; its exit status and resource usage.
int reap(pid_t pid, Usage* usage = nullptr) {
  int status = 0;
  rusage ru{};
  while (::wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  if (usage) *usage = {seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_maxrss};
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int freePort(int type) {
  const int fd = ::socket(AF_INET, type, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

class NullTrack final : public rtp::RTPWriter {
 public:
  base::Status writeRTP(const rtp::Packet&) override { return {}; }
};

// Tells when a session's jitter buffer (which owns it) is gone.
class EndReportingTicker final : public ingest::JitterTicker {
 public:
  explicit EndReportingTicker(std::shared_ptr<base::Channel<int>> ended) : ended_(std::move(ended)) {}
  ~EndReportingTicker() override { ended_->offer(1); }
  Event wait(base::Channel<ingest::MediaUnit>& q, std::optional<ingest::MediaUnit>& u) override {
    return inner_.wait(q, u);
  }
  void stop() override { inner_.stop(); }

 private:
  ingest::SteadyTicker inner_;
  std::shared_ptr<base::Channel<int>> ended_;
};

Usage selfUsage() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return {seconds(ru.ru_utime) + seconds(ru.ru_stime), ru.ru_maxrss};
}

std::vector<std::string> publisher(const std::string& flv, const std::string& url) {
  return {"ffmpeg", "-nostdin", "-loglevel", "error", "-re", "-i", flv, "-c", "copy", "-f", "flv", url};
}

}  // namespace

int main(int argc, char** argv) {
  const int videoSeconds = argc > 1 ? std::atoi(argv[1]) : 20;
  const auto dir = std::filesystem::temp_directory_path() / ("feedgate-ingest-bench-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string flv = (dir / "in.flv").string();

  std::fprintf(stderr, "encoding %d s of 1080p60 at 8 Mbit/s...\n", videoSeconds);
  if (reap(spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                  "testsrc2=size=1920x1080:rate=60", "-t", std::to_string(videoSeconds), "-c:v",
                  "libx264", "-preset", "veryfast", "-b:v", "8M", "-maxrate", "8M", "-bufsize", "8M",
                  "-g", "120", "-bf", "0", "-pix_fmt", "yuv420p", "-f", "flv", flv})) != 0) {
    std::fprintf(stderr, "encoding failed\n");
    return 1;
  }
  const auto flvBytes = std::filesystem::file_size(flv);

  // feedgate
  auto ended = std::make_shared<base::Channel<int>>(4);
  auto socket = rtmp::bindRtmpListener("rtmp://127.0.0.1:0");
  if (!socket) return 1;
  ingest::IngestOptions options;
  options.newJitterBuffer = [ended](std::shared_ptr<ingest::WebrtcSender> s, std::int64_t delay,
                                    std::shared_ptr<ingest::WebrtcSender>, std::vector<std::shared_ptr<ingest::WebrtcSender>>) {
    return std::make_unique<ingest::MediaJitterBuffer>(std::move(s), delay,
                                                       std::make_unique<EndReportingTicker>(ended));
  };
  auto listener = ingest::startIngest(std::move(*socket), "rtmp://127.0.0.1:0", std::move(options),
                                      std::make_shared<NullTrack>());
  if (!listener->listening()) return 1;
  const Usage before = selfUsage();
  const std::string url = "rtmp://127.0.0.1:" + std::to_string(listener->port()) + "/live/key";
  if (reap(spawn(publisher(flv, url))) != 0) std::fprintf(stderr, "publishing to feedgate failed\n");
  ended->pop();
  const Usage after = selfUsage();
  listener->stop();
  const Usage ours{after.cpuSeconds - before.cpuSeconds, after.maxRssKb};

  // ffmpeg as the receiver. Its RTP goes to a bound UDP socket nobody reads,
  // so sends succeed and cost us nothing.
  const int udpPort = freePort(SOCK_DGRAM);
  const int udp = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(udpPort));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(udp, reinterpret_cast<sockaddr*>(&a), sizeof a);
  const std::string ffUrl = "rtmp://127.0.0.1:" + std::to_string(freePort(SOCK_STREAM)) + "/live/key";
  const pid_t receiver = spawn({"ffmpeg", "-nostdin", "-loglevel", "error", "-listen", "1", "-i", ffUrl,
                                "-c:v", "copy", "-an", "-f", "rtp",
                                "rtp://127.0.0.1:" + std::to_string(udpPort)});
  // ffmpeg listens only once it has started; a publisher that came too early
  // fails at once and is started again.
  int tries = 0;
  while (reap(spawn(publisher(flv, ffUrl))) != 0 && ++tries < 20)
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  Usage theirs;
  reap(receiver, &theirs);
  ::close(udp);
  std::filesystem::remove_all(dir);

  std::printf("input: %d s of 1080p60 x264 at 8 Mbit/s, %.1f MB of FLV, published with ffmpeg -re\n",
              videoSeconds, static_cast<double>(flvBytes) / 1e6);
  std::printf("| receiver | CPU ms per s of video | peak RSS MB |\n|---|---|---|\n");
  std::printf("| feedgate (RTMP -> jitter buffer -> null writer) | %.2f | %.1f |\n",
              ours.cpuSeconds * 1000 / videoSeconds, static_cast<double>(ours.maxRssKb) / 1024);
  std::printf("| ffmpeg -c:v copy -an -f rtp | %.2f | %.1f |\n", theirs.cpuSeconds * 1000 / videoSeconds,
              static_cast<double>(theirs.maxRssKb) / 1024);
  std::printf("CPU ratio feedgate/ffmpeg: %.3f (target <= 0.5)\n", ours.cpuSeconds / theirs.cpuSeconds);
  return 0;
}
