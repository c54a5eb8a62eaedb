// Real encoders (ffmpeg, GStreamer rtmp2sink) publishing to the RTMP listener
// on 127.0.0.1. Each encoder also writes the same FLV to a file through a
// tee; ffprobe's packets of that file are what every media packet must match.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "base/channel.h"
#include "rtmp/listener.h"
#include "rtmp/media_packet.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// What the session keeps of a packet. Times are in milliseconds, the unit of FLV timestamps, so
// they compare directly with ffprobe's numbers.
struct Seen {
  int kind;
  bool key;
  std::int64_t timeMs;
  std::int64_t ctsMs;
  std::size_t size;
};

struct Probed {
  std::string type;  // codec_type: video, audio, or data that ffmpeg reads from script tags
  // Taken from the K in ffprobe's flags.
  bool key;
  std::int64_t dts;
  std::int64_t pts;
  std::size_t size;
};

class TempDir {
 public:
  TempDir() {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // string literal.
    char tmpl[] = "/tmp/rtmp_encoder_XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Runs a command (under `timeout`, so it cannot outlive the test) with its
// output in `logPath`; returns the exit status.
int run(std::vector<std::string> args, const std::string& logPath) {
  // Asks the command to stop after 60 seconds and kills it 5 seconds later. Either way the status
  // is not 0, so the caller's check fails instead of hanging.
  args.insert(args.begin(), {"timeout", "-k", "5", "60"});
  std::vector<char*> argv;
  // The pointers refer to the strings in args, which must not change until the process has been
  // spawned.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Has to come after stdout is opened, so that stderr lands in the same log file.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number itself; -1 tells the caller that nothing was started.
  if (rc != 0) return -1;
  int status = 0;
  // A signal can interrupt the wait, and giving up then would leave the child unreaped.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A process ended by a signal has no exit status and also reports -1.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string readText(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

std::vector<Probed> probe(const TempDir& dir, const std::string& flv) {
  std::string out = dir / "probe.json";
  // Goes through a shell for the redirection: run() sends stdout and stderr to one log, and the
  // JSON must stay apart from messages.
  std::vector<std::string> args = {"sh", "-c",
                                   "ffprobe -v error -show_packets -show_entries packet=codec_type,pts,dts,flags,size "
                                   "-of json '" + flv + "' > '" + out + "'"};
  EXPECT_EQ(run(args, dir / "probe.log"), 0) << readText(dir / "probe.log");
  std::vector<Probed> packets;
  // Parsing without exceptions: bad JSON gives an empty list, which the caller's ASSERT_FALSE on
  // empty packets turns into a failure.
  auto j = nlohmann::json::parse(readText(out), nullptr, false);
  if (j.is_discarded()) return packets;
  for (const auto& p : j["packets"]) {
    // ffprobe prints size as a JSON string but pts and dts as numbers, hence the stoul for size
    // alone.
    packets.push_back({p["codec_type"].get<std::string>(), p["flags"].get<std::string>().find('K') != std::string::npos,
                       p["dts"].get<std::int64_t>(), p["pts"].get<std::int64_t>(),
                       static_cast<std::size_t>(std::stoul(p["size"].get<std::string>()))});
  }
  return packets;
}

// Publishes with `encoder` (which gets the port) and compares what the
// session read with what ffprobe sees in the tee'd file.
void publishAndCompare(const std::function<std::vector<std::string>(int port, const std::string& flv)>& encoder) {
  TempDir dir;
  // Declared before the listener so that it outlives it: the hook holds a reference to this
  // channel, and a failed ASSERT can leave the function early.
  base::Channel<std::vector<Seen>> sessions(4);
  rtmp::ListenerHooks hooks;
  hooks.session = [&sessions](rtmp::PacketReader& reader) {
    std::vector<Seen> seen;
    // Collects until the reader gives no more packets, then hands over the whole list at once, so
    // the test thread never sees a partial session.
    while (auto p = reader.readPacket())
      seen.push_back({p->kind, p->keyFrame, p->timeNs / 1'000'000, p->compositionOffsetNs / 1'000'000, p->data.size()});
    sessions.push(std::move(seen));
  };
  // Port 0 lets the system choose a free port, which the encoder then gets from listener->port().
  auto listener = rtmp::startRtmpListener("rtmp://127.0.0.1:0", hooks);
  ASSERT_TRUE(listener->listening());

  const std::string flv = dir / "tee.flv";
  // Blocks until the encoder has exited, so the file is complete before ffprobe reads it.
  ASSERT_EQ(run(encoder(listener->port(), flv), dir / "encoder.log"), 0) << readText(dir / "encoder.log");
  // The session may finish slightly after the encoder process, so allow it up to 30 seconds.
  auto got = sessions.pop(base::CancelToken(), base::Clock::now() + 30s);
  ASSERT_TRUE(got) << "no session ended";
  listener->stop();
  const std::vector<Seen>& seen = *got.value;

  std::vector<Seen> video, audio;
  int videoConfigs = 0, audioConfigs = 0;
  for (const auto& s : seen) {
    // Configurations, audio and metadata must not claim to be key frames.
    if (s.kind != rtmp::kH264AccessUnit) {
      EXPECT_FALSE(s.key);
    }
    if (s.kind == rtmp::kH264DecoderConfig) {
      // A decoder needs its configuration first, so no access unit may have been collected yet.
      EXPECT_TRUE(video.empty()) << "decoder configuration after the first access unit";
      EXPECT_EQ(s.timeMs, 0);
      ++videoConfigs;
    } else if (s.kind == rtmp::kAacDecoderConfig) {
      EXPECT_TRUE(audio.empty());
      ++audioConfigs;
    } else if (s.kind == rtmp::kH264AccessUnit) {
      video.push_back(s);
    } else if (s.kind == rtmp::kAacFrame) {
      audio.push_back(s);
    }
  }
  EXPECT_EQ(videoConfigs, 1);
  EXPECT_EQ(audioConfigs, 1);

  // Script data that ffprobe lists as packets falls in neither list and is left out of the
  // comparison.
  std::vector<Probed> pv, pa;
  for (const auto& p : probe(dir, flv)) {
    if (p.type == "video") pv.push_back(p);
    if (p.type == "audio") pa.push_back(p);
  }
  // Without this, two empty lists would compare as equal. The size check after it is an ASSERT
  // because the loop indexes both lists.
  ASSERT_FALSE(pv.empty());
  ASSERT_EQ(video.size(), pv.size());
  for (std::size_t i = 0; i < pv.size(); ++i) {
    SCOPED_TRACE("video packet " + std::to_string(i));
    EXPECT_EQ(video[i].timeMs, pv[i].dts);
    // The composition offset is presentation time minus decoding time: pts 100 and dts 67 need 33.
    EXPECT_EQ(video[i].ctsMs, pv[i].pts - pv[i].dts);
    EXPECT_EQ(video[i].key, pv[i].key);
    EXPECT_EQ(video[i].size, pv[i].size);
  }
  ASSERT_FALSE(pa.empty());
  ASSERT_EQ(audio.size(), pa.size());
  for (std::size_t i = 0; i < pa.size(); ++i) {
    SCOPED_TRACE("audio packet " + std::to_string(i));
    EXPECT_EQ(audio[i].timeMs, pa[i].dts);
    EXPECT_EQ(audio[i].size, pa[i].size);
  }
}

TEST(EncoderPublish, Ffmpeg) {
  publishAndCompare([](int port, const std::string& flv) {
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/key";
    // The tee muxer encodes once and writes the same packets to the network and the file. -re
    // feeds the sources in real time, and 3 seconds at 30 frames per second with -g 30 include
    // several key frames.
    return std::vector<std::string>{"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-re", "-f", "lavfi",
                                    "-i", "testsrc2=size=640x360:rate=30", "-f", "lavfi", "-i", "sine", "-t", "3",
                                    "-c:v", "libx264", "-g", "30", "-c:a", "aac", "-map", "0:v", "-map", "1:a",
                                    "-f", "tee", "[f=flv]" + url + "|[f=flv]" + flv};
  });
}

TEST(EncoderPublish, GstreamerRtmp2sink) {
  publishAndCompare([](int port, const std::string& flv) {
    std::string url = "rtmp://127.0.0.1:" + std::to_string(port) + "/live/key";
    // 90 frames at 30 per second last 3 seconds, and 141 audio buffers of the default 1024 samples
    // at 48000 Hz last 3.008. The tee sits after flvmux, so both sinks receive the same FLV
    // stream, and a queue per branch keeps one sink from stalling the other.
    std::string pipeline =
        "videotestsrc num-buffers=90 is-live=true ! video/x-raw,format=I420,width=640,height=360,framerate=30/1 ! "
        "x264enc tune=zerolatency bitrate=800 key-int-max=30 ! h264parse ! flvmux streamable=true name=m "
        "audiotestsrc num-buffers=141 is-live=true ! audio/x-raw,rate=48000 ! audioconvert ! avenc_aac ! m. "
        "m. ! tee name=t t. ! queue ! rtmp2sink location=" + url + " t. ! queue ! filesink location=" + flv;
    // exec replaces the shell with gst-launch, so a signal from timeout reaches the pipeline
    // itself.
    return std::vector<std::string>{"sh", "-c", "exec gst-launch-1.0 -q -e " + pipeline};
  });
}

}  // namespace
