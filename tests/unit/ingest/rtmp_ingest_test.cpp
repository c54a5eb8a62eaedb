// RTMP ingest end to end on 127.0.0.1: real ffmpeg publishers against the
// listener with the publisher session, recorded at the video track and
// depacketized independently, compared with the FLV that ffmpeg encoded.

#include <fcntl.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>

#include "../h264/rtp_depacketizer.h"
#include "base/channel.h"
#include "ingest/ingest_starter.h"
#include "ingest/rtmp_ingest.h"
#include "h264/rtp_packetizer.h"
#include "rtmp/publish_bytes.h"
#include "rtp/rtp_stream.h"
#include "pipeline_fakes.h"

extern char** environ;

using namespace pipelinetest;
using h264test::AccessUnit;
using h264test::Bytes;

namespace {

class RecordingTrack final : public rtp::RTPWriter {
 public:
  RecordingTrack() = default;
  // A track that fixes its SSRC and payload type, as a negotiated one does.
  explicit RecordingTrack(rtp::StreamIdentity identity) : identity_(identity) {}
  std::optional<rtp::StreamIdentity> streamIdentity() const override { return identity_; }
  base::Status writeRTP(const rtp::Packet& p) override {
    std::lock_guard lk(mu_);
    packets_.push_back(p);
    return {};
  }
  std::vector<rtp::Packet> packets() const {
    std::lock_guard lk(mu_);
    return packets_;
  }

 private:
  std::optional<rtp::StreamIdentity> identity_;
  mutable std::mutex mu_;
  std::vector<rtp::Packet> packets_;
};

// Runs a command to its end, its standard output discarded; its exit status.
int run(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  ::posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool haveFfmpeg() { return run({"ffmpeg", "-loglevel", "quiet", "-version"}) == 0; }

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

struct ExpectedAu {
  std::int64_t timeMs;
  bool key;
  std::vector<Bytes> units;
};

std::uint32_t be(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[at + i];
  return v;
}

// The H.264 access units of an FLV file, as the bridge should send them: key
// frames led by the SPS and PPS of the last decoder configuration record.
std::vector<ExpectedAu> accessUnitsOf(const Bytes& flv) {
  std::vector<ExpectedAu> out;
  Bytes sps, pps;
  std::size_t at = be(flv, 5, 4) + 4;  // header, then PreviousTagSize0
  while (at + 11 <= flv.size()) {
    const int type = flv[at];
    const std::size_t size = be(flv, at + 1, 3);
    const std::int64_t ts = std::int64_t{be(flv, at + 4, 3)} | std::int64_t{flv[at + 7]} << 24;
    const std::size_t body = at + 11;
    at = body + size + 4;
    if (type != 9 || size < 5 || (flv[body] & 0x0F) != 7) continue;
    const bool key = (flv[body] >> 4) == 1;
    const int avcType = flv[body + 1];
    const std::size_t data = body + 5, end = body + size;
    if (avcType == 0) {  // AVCDecoderConfigurationRecord with one SPS and one PPS
      std::size_t p = data + 5;
      EXPECT_EQ(flv[p] & 0x1F, 1);
      std::size_t n = be(flv, p + 1, 2);
      sps.assign(flv.begin() + p + 3, flv.begin() + p + 3 + n);
      p += 3 + n;
      EXPECT_EQ(flv[p], 1);
      n = be(flv, p + 1, 2);
      pps.assign(flv.begin() + p + 3, flv.begin() + p + 3 + n);
    } else if (avcType == 1) {
      ExpectedAu au{ts, key, {}};
      if (key) au.units = {sps, pps};
      for (std::size_t p = data; p < end;) {
        const std::size_t n = be(flv, p, 4);
        au.units.emplace_back(flv.begin() + p + 4, flv.begin() + p + 4 + n);
        p += 4 + n;
      }
      out.push_back(std::move(au));
    }
  }
  return out;
}

std::uint32_t rtpTicks(std::int64_t ms) { return rtp::rtpTimestamp(ms * 1'000'000, h264::kClockRate, 0); }

// Access units the jitter buffer writes when the stream ends after `aus`:
// those at least `delayMs` older than the last.
std::size_t releasedCount(const std::vector<ExpectedAu>& aus, std::int64_t delayMs) {
  std::size_t n = 0;
  const std::uint32_t last = rtpTicks(aus.back().timeMs);
  for (const auto& au : aus)
    if ((last - rtpTicks(au.timeMs)) / 90 >= static_cast<std::uint32_t>(delayMs)) ++n;
  return n;
}

// Reports the end of a session: its jitter buffer, which owns the ticker, is
// destroyed as the session returns (after "jitterLoop done" and the close of
// the connection). Around TickPerUnit what is written depends on the
// stream alone; around SteadyTicker it is the real 10 ms clock.
class ReportingTicker final : public ingest::JitterTicker {
 public:
  ReportingTicker(std::unique_ptr<ingest::JitterTicker> inner, std::shared_ptr<base::Channel<int>> ended)
      : inner_(std::move(inner)), ended_(std::move(ended)) {}
  ~ReportingTicker() override { ended_->offer(1); }
  Event wait(base::Channel<ingest::MediaUnit>& queue, std::optional<ingest::MediaUnit>& unit) override {
    return inner_->wait(queue, unit);
  }
  void stop() override { inner_->stop(); }

 private:
  std::unique_ptr<ingest::JitterTicker> inner_;
  std::shared_ptr<base::Channel<int>> ended_;
};

// One client on 127.0.0.1 that sends `bytes` and reads until the bridge
// closes (bounded, should it never). False: it could not connect.
bool sendAndReadToTheEnd(int port, const std::vector<std::uint8_t>& bytes) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return false;
  }
  timeval timeout{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
  ::close(fd);
  return true;
}

class RtmpIngest : public testing::Test {
 protected:
  void SetUp() override {
    if (!haveFfmpeg()) GTEST_SKIP() << "ffmpeg is not installed";
    char tmpl[] = "/tmp/feedgate-ingest-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    if (listener_) listener_->stop();
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }

  // `streamKey`: the name publishers must use, empty: any (the publisher uses "key").
  void startIngest(bool deterministic, const std::string& streamKey = "") {
    auto factory = [ended = ended_, deterministic](std::shared_ptr<ingest::WebrtcSender> s,
                                                   std::int64_t delay,
                                                   std::shared_ptr<ingest::WebrtcSender> audio, std::vector<std::shared_ptr<ingest::WebrtcSender>>) {
      std::unique_ptr<ingest::JitterTicker> inner;
      if (deterministic)
        inner = std::make_unique<TickPerUnit>();
      else
        inner = std::make_unique<ingest::SteadyTicker>();
      return std::make_unique<ingest::MediaJitterBuffer>(
          std::move(s), delay, std::make_unique<ReportingTicker>(std::move(inner), ended), std::move(audio));
    };
    auto socket = rtmp::bindRtmpListener("rtmp://127.0.0.1:0");
    ASSERT_TRUE(socket);
    ingest::IngestOptions options;
    options.newJitterBuffer = factory;
    options.streamKey = streamKey;
    listener_ = ingest::startIngest(std::move(*socket), "rtmp://127.0.0.1:0", std::move(options), track_);
    ASSERT_TRUE(listener_->listening());
    url_ = "rtmp://127.0.0.1:" + std::to_string(listener_->port()) + "/live/" + (streamKey.empty() ? "key" : streamKey);
  }

  std::string encode(const std::string& name, int seconds) {
    const std::string path = dir_ + "/" + name + ".flv";
    EXPECT_EQ(run({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", "lavfi", "-i",
                   "testsrc2=size=320x240:rate=30", "-t", std::to_string(seconds), "-c:v", "libx264",
                   "-preset", "veryfast", "-pix_fmt", "yuv420p", "-g", "30", "-bf", "0", "-f", "flv",
                   path}),
              0);
    return path;
  }

  int publish(const std::string& flv, bool paced) {
    std::vector<std::string> args = {"ffmpeg", "-nostdin", "-loglevel", "error"};
    if (paced) args.push_back("-re");
    for (const char* a : {"-i", flv.c_str(), "-c", "copy", "-f", "flv", url_.c_str()}) args.push_back(a);
    return run(args);
  }

  void waitForSessionEnd() {
    auto got = ended_->pop(never_, base::Clock::now() + std::chrono::seconds(60));
    ASSERT_TRUE(got) << "the session did not end";
  }

  std::shared_ptr<RecordingTrack> track_ = std::make_shared<RecordingTrack>();
  std::shared_ptr<base::Channel<int>> ended_ = std::make_shared<base::Channel<int>>(8);
  base::CancelToken never_;
  std::unique_ptr<rtmp::RtmpListener> listener_;
  std::string url_, dir_;
};

// The log without the sessions' "Publisher: H.264 ..." lines, which name
// what x264 chose (checked elsewhere); there must be `sessions` of them.
std::vector<std::string> withoutFormatLines(std::vector<std::string> log, std::size_t sessions) {
  auto isFormat = [](const std::string& l) { return l.rfind("Publisher: H.264 ", 0) == 0; };
  EXPECT_EQ(static_cast<std::size_t>(std::count_if(log.begin(), log.end(), isFormat)), sessions);
  log.erase(std::remove_if(log.begin(), log.end(), isFormat), log.end());
  return log;
}

// The recording against what ffmpeg encoded.
void expectAccessUnits(const std::vector<AccessUnit>& got, const std::vector<ExpectedAu>& want,
                       std::size_t count) {
  ASSERT_EQ(got.size(), count);
  for (std::size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE("access unit " + std::to_string(i));
    EXPECT_EQ(got[i].units, want[i].units);
    EXPECT_EQ(got[i].timestamp - got[0].timestamp, rtpTicks(want[i].timeMs) - rtpTicks(want[0].timeMs));
    if (want[i].key) {
      ASSERT_GE(got[i].units.size(), 3u);
      EXPECT_EQ(got[i].units[0][0] & 0x1F, 7);  // SPS
      EXPECT_EQ(got[i].units[1][0] & 0x1F, 8);  // PPS
    }
  }
}

}  // namespace

TEST_F(RtmpIngest, TenSecondsOfFfmpegArriveAsTheEncodedAccessUnits) {
  startIngest(true);
  const auto first = accessUnitsOf(readFile(encode("first", 10)));
  const auto second = accessUnitsOf(readFile(encode("second", 2)));
  ASSERT_GE(first.size(), 290u);
  testing::internal::CaptureStderr();

  ASSERT_EQ(publish(dir_ + "/first.flv", false), 0);
  waitForSessionEnd();
  const auto recorded1 = track_->packets();
  const auto aus1 = h264test::depacketize(recorded1);
  // Everything but the last 150 ms, in order, byte for byte.
  const std::size_t released1 = releasedCount(first, 150);
  EXPECT_EQ(first.size() - released1, 5u);  // 30 fps: the last five frames
  expectAccessUnits(aus1, first, released1);

  // A second publisher on the same listener: the sequence numbers carry on
  // right after the last packet sent (the dropped tail gives its numbers
  // back), and timestamps follow the new stream's clock.
  ASSERT_EQ(publish(dir_ + "/second.flv", false), 0);
  waitForSessionEnd();
  const auto all = track_->packets();
  const std::vector<rtp::Packet> recorded2(all.begin() + static_cast<std::ptrdiff_t>(recorded1.size()), all.end());
  ASSERT_FALSE(recorded2.empty());
  EXPECT_EQ(recorded2.front().sequenceNumber, static_cast<std::uint16_t>(recorded1.back().sequenceNumber + 1));
  EXPECT_EQ(recorded2.front().ssrc, recorded1.front().ssrc);
  EXPECT_EQ(recorded2.front().timestamp - recorded1.front().timestamp,
            rtpTicks(second.front().timeMs) - rtpTicks(first.front().timeMs));
  expectAccessUnits(h264test::depacketize(recorded2), second, releasedCount(second, 150));

  const auto log = withoutFormatLines(logTexts(testing::internal::GetCapturedStderr()), 2);
  const std::vector<std::string> oneSession = {"New Client connected", "New rtmp-conn created",
                                               "Failed to read packet: EOF", "jitterLoop done"};
  std::vector<std::string> expected = oneSession;
  expected.insert(expected.end(), oneSession.begin(), oneSession.end());
  EXPECT_EQ(log, expected);
}

TEST_F(RtmpIngest, PacketsCarryTheSsrcAndPayloadTypeTheTrackFixes) {
  track_ = std::make_shared<RecordingTrack>(rtp::StreamIdentity{0x5EED5EED, 102});
  startIngest(true);
  const auto want = accessUnitsOf(readFile(encode("identity", 2)));
  testing::internal::CaptureStderr();
  ASSERT_EQ(publish(dir_ + "/identity.flv", false), 0);
  waitForSessionEnd();
  testing::internal::GetCapturedStderr();
  const auto got = track_->packets();
  ASSERT_FALSE(got.empty());
  for (const auto& p : got) {
    EXPECT_EQ(p.ssrc, 0x5EED5EEDu);
    EXPECT_EQ(p.payloadType, 102);
  }
  expectAccessUnits(h264test::depacketize(got), want, releasedCount(want, 150));
}

TEST_F(RtmpIngest, PacedPublisherThroughTheRealTicker) {
  startIngest(false);
  const auto want = accessUnitsOf(readFile(encode("paced", 10)));
  testing::internal::CaptureStderr();
  ASSERT_EQ(publish(dir_ + "/paced.flv", true), 0);  // -re: at the encoder's own pace
  waitForSessionEnd();
  testing::internal::GetCapturedStderr();
  const auto got = h264test::depacketize(track_->packets());
  // What was written is the stream's beginning, byte for byte; the access
  // units within 150 ms of the last are never written. How many of the due
  // ones went out before the publisher left depends on the clock, so the
  // lower bound only says that the ticker ran at all.
  ASSERT_GE(got.size(), want.size() / 2);
  EXPECT_LE(got.size(), releasedCount(want, 150));
  expectAccessUnits(got, want, got.size());
}

TEST_F(RtmpIngest, MalformedAccessUnitEndsOnlyThatSession) {
  startIngest(true);
  // ffmpeg's recorded publish with the first access unit's first NAL length
  // made impossible. The capture's sidecar puts that video message (fmt 1,
  // csid 6) at 4034; its body starts 8 bytes later, the AVCC data 5 after that.
  Bytes capture = readFile(std::string(FEEDGATE_TESTDATA) + "/rtmp/ffmpeg.bin");
  ASSERT_GT(capture.size(), 5000u);
  ASSERT_EQ(capture[4034], 0x46);      // fmt 1, csid 6
  ASSERT_EQ(capture[4034 + 7], 9);     // video message
  ASSERT_EQ(capture[4042], 0x17);      // key frame, AVC
  ASSERT_EQ(capture[4042 + 1], 1);     // AVC NALU
  std::fill_n(capture.begin() + 4047, 4, 0xFF);
  const auto good = accessUnitsOf(readFile(encode("good", 2)));

  testing::internal::CaptureStderr();
  {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(listener_->port()));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    timeval timeout{30, 0};  // the way out if the bridge never closed the connection
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    // The client pipelines everything; the bridge may close before it is all
    // written, which ends the writing here without a signal.
    for (std::size_t at = 0; at < capture.size();) {
      const ssize_t n = ::send(fd, capture.data() + at, capture.size() - at, MSG_NOSIGNAL);
      if (n <= 0) break;
      at += static_cast<std::size_t>(n);
    }
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "the bridge did not close the connection";
    ::close(fd);
  }
  waitForSessionEnd();
  EXPECT_TRUE(track_->packets().empty());

  // The listener takes the next publisher, in the same process.
  ASSERT_EQ(publish(dir_ + "/good.flv", false), 0);
  waitForSessionEnd();
  expectAccessUnits(h264test::depacketize(track_->packets()), good, releasedCount(good, 150));
  const auto log = withoutFormatLines(logTexts(testing::internal::GetCapturedStderr()), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"New Client connected", "New rtmp-conn created",
                                           "Failed to decode packet: invalid length", "jitterLoop done",
                                           "New Client connected", "New rtmp-conn created",
                                           "Failed to read packet: EOF", "jitterLoop done"}));
}

// Eight threads guess stream keys from 127.0.0.1, each trying again as soon
// as it has its answer. The right publisher, ffmpeg from the same address,
// is served meanwhile, and the log has one refusal line, not one per guess.
TEST_F(RtmpIngest, GuessedKeysFromTheSameAddressDoNotKeepOutTheRightPublisher) {
  startIngest(true, "s3cret-stream-Key");
  const auto want = accessUnitsOf(readFile(encode("right", 2)));
  testing::internal::CaptureStderr();
  const auto guess = rtmp::publishBytes("guessed-stream-Key");
  std::atomic<bool> stop{false};
  base::Channel<int> answered(1);
  std::vector<std::thread> guessers;
  for (int i = 0; i < 8; ++i)
    guessers.emplace_back([&, port = listener_->port()] {
      while (!stop && sendAndReadToTheEnd(port, guess)) answered.offer(1);
    });
  ASSERT_TRUE(answered.pop(never_, base::Clock::now() + std::chrono::seconds(20))) << "no guess was answered";

  const int published = publish(dir_ + "/right.flv", false);
  if (published == 0) waitForSessionEnd();
  stop = true;
  listener_->stop();  // ends the guesses still waiting for an answer
  for (auto& t : guessers) t.join();
  const std::string captured = testing::internal::GetCapturedStderr();
  const auto log = logTexts(captured);
  // ffmpeg's own error line names the URL.
  const auto at = captured.find(url_);
  ASSERT_EQ(published, 0) << "ffmpeg with the right key was not served: "
                          << (at == std::string::npos ? "" : captured.substr(at, captured.find('\n', at) - at));
  expectAccessUnits(h264test::depacketize(track_->packets()), want, releasedCount(want, 150));
  EXPECT_EQ(std::count(log.begin(), log.end(), "Publisher refused: wrong stream key"), 1);
  // The notice that further refusals are counted, and a summary should the
  // test have run for a whole period.
  EXPECT_LE(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("Publisher refused") != std::string::npos; }),
            3);
  for (const auto& line : log) EXPECT_EQ(line.find("stream-Key"), std::string::npos) << line;
}

// The connected handler runs again after each reconnection: only the first
// run starts the listener (on the socket bound at start-up); later runs bind
// nothing and log nothing, and the first listener keeps serving.
TEST(IngestStarter, OnlyTheFirstRunStartsTheListener) {
  auto track = std::make_shared<RecordingTrack>();
  auto socket = rtmp::bindRtmpListener("rtmp://127.0.0.1:0");
  ASSERT_TRUE(socket);
  const int port = socket->port();
  testing::internal::CaptureStderr();
  ingest::IngestStarter starter(std::move(*socket), "rtmp://127.0.0.1:0");
  EXPECT_TRUE(starter.start(track));
  EXPECT_FALSE(starter.start(track));
  EXPECT_FALSE(starter.start(track));
  // Still served by the first: a client gets the handshake answer. (The
  // listener lives for the rest of the process, as in the bridge.)
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  std::vector<std::uint8_t> c0c1(1537, 0);
  c0c1[0] = 3;
  ASSERT_EQ(::send(fd, c0c1.data(), c0c1.size(), MSG_NOSIGNAL), 1537);
  std::uint8_t s0 = 0;
  EXPECT_EQ(::recv(fd, &s0, 1, MSG_WAITALL), 1);
  EXPECT_EQ(s0, 3);
  // No C2: the server ends that connection at our end of stream. Waiting for
  // its close means its thread is done with the handshake (and OpenSSL's
  // per-thread state) before the process exits, which LeakSanitizer checks.
  ASSERT_EQ(::shutdown(fd, SHUT_WR), 0);
  timeval timeout{10, 0};  // a bound, should the server not close
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::uint8_t rest[4096];
  ssize_t got = 0;
  while ((got = ::recv(fd, rest, sizeof rest, 0)) > 0) {
  }
  EXPECT_EQ(got, 0) << "the server did not close the connection";
  ::close(fd);
  const auto log = logTexts(testing::internal::GetCapturedStderr());
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.front(), "RTMP server listening:  rtmp://127.0.0.1:0");
  EXPECT_EQ(std::count(log.begin(), log.end(), "RTMP server listening:  rtmp://127.0.0.1:0"), 1);
  EXPECT_EQ(std::count_if(log.begin(), log.end(),
                          [](const std::string& l) { return l.find("not started") != std::string::npos; }),
            0);
}
