// The SRT listener over real libsrt sockets on 127.0.0.1, with libsrt's
// caller as the encoder: who is let in, who is turned away and why, and the
// TS of the one let in read as media packets.

#include "srt/srt_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <srt/srt.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr auto kWait = std::chrono::seconds(20);  // a bound, should the listener not answer

Bytes fixture(const std::string& name) {
  std::ifstream in(std::string(FEEDGATE_TESTDATA) + "/srt/" + name, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// What the listener's hooks saw, waited for without sleeping.
class Seen {
 public:
  void refused(srtserver::Refusal r) { add([&] { refusals.push_back(r); }); }
  void dropped(const std::string& why) { add([&] { drops.push_back(why); }); }
  void packet(int kind) { add([&] { kinds.push_back(kind); }); }
  void ended(const std::string& why) { add([&] { ends.push_back(why); }); }

  template <typename Pred>
  bool waitFor(Pred pred) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] { return pred(*this); });
  }
  // Looks at what was seen while nothing is added.
  template <typename F>
  void look(F f) {
    std::lock_guard lock(mu_);
    f(*this);
  }
  // Guarded by mu_: read them in waitFor's and look's functions.
  std::vector<srtserver::Refusal> refusals;
  std::vector<std::string> drops, ends;
  std::vector<int> kinds;

 private:
  template <typename F>
  void add(F f) {
    std::lock_guard lock(mu_);
    f();
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
};

std::size_t count(const std::vector<int>& kinds, int kind) {
  return static_cast<std::size_t>(std::count(kinds.begin(), kinds.end(), kind));
}

// libsrt's caller; SRT_INVALID_SOCK when its handshake fails.
SRTSOCKET call(int port, const std::string& streamId, const std::string& passphrase) {
  SRTSOCKET s = srt_create_socket();
  srt_setsockflag(s, SRTO_STREAMID, streamId.data(), static_cast<int>(streamId.size()));
  if (!passphrase.empty())
    srt_setsockflag(s, SRTO_PASSPHRASE, passphrase.data(), static_cast<int>(passphrase.size()));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (srt_connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == SRT_ERROR) {
    srt_close(s);
    return SRT_INVALID_SOCK;
  }
  return s;
}

void send(SRTSOCKET s, const Bytes& ts) {
  for (std::size_t at = 0; at < ts.size(); at += 1316) {
    const int n = static_cast<int>(std::min<std::size_t>(1316, ts.size() - at));
    ASSERT_EQ(srt_sendmsg(s, reinterpret_cast<const char*>(ts.data() + at), n, -1, 1), n);
  }
}

class SrtListenerTest : public testing::Test {
 protected:
  // The callers' own use of libsrt, paired as the listener pairs its own.
  SrtListenerTest() { srt_startup(); }
  ~SrtListenerTest() override { srt_cleanup(); }

  void start(std::chrono::steady_clock::duration prepare = std::chrono::seconds(15)) {
    auto address = rtmp::parseListenAddress("srt://127.0.0.1:0");
    ASSERT_TRUE(address);
    auto socket = srtserver::bindSrtListener(*address, {"the passphrase", std::chrono::milliseconds(120)});
    ASSERT_TRUE(socket) << socket.error().message();
    srtserver::SrtHooks hooks;
    hooks.acceptsKey = [](std::string_view key) { return key == "right"; };
    hooks.onRefused = [this](srtserver::Refusal r) { seen_.refused(r); };
    hooks.onDropped = [this](const std::string& why) { seen_.dropped(why); };
    hooks.prepareDeadline = prepare;
    hooks.silenceLimit = std::chrono::seconds(60);  // the publisher stays quiet while the others try
    hooks.session = [this](rtmp::PacketReader& conn) {
      for (;;) {
        auto p = conn.readPacket();
        if (!p) return seen_.ended(p.error().message());
        seen_.packet(p->kind);
      }
    };
    testing::internal::CaptureStderr();  // "SRT server listening: "
    listener_ = srtserver::startSrtListener(std::move(*socket), "srt://127.0.0.1:0", std::move(hooks));
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(listener_->listening());
    port_ = listener_->port();
  }
  void TearDown() override {
    if (listener_) listener_->stop();
  }

  Seen seen_;
  std::unique_ptr<srtserver::SrtListener> listener_;
  int port_ = 0;
};

}  // namespace

// While the right publisher is served, each wrong caller is turned away with
// its own reason, the first thing wrong with it; the feed is read whole.
TEST_F(SrtListenerTest, ServesTheRightCallerAndTellsWhyEachOtherIsTurnedAway) {
  start();
  const Bytes ts = fixture("small.ts");
  SRTSOCKET publisher = call(port_, "#!::r=right,m=publish", "the passphrase");
  ASSERT_NE(publisher, SRT_INVALID_SOCK);
  send(publisher, ts);
  // The fixture's ten access units, after the decoder configuration: nine
  // while the caller stays (the demuxer hands on a video PES packet, whose
  // length ffmpeg leaves open, when the next begins), the last at the end
  // of the stream.
  ASSERT_TRUE(seen_.waitFor([](const Seen& s) { return count(s.kinds, rtmp::kH264AccessUnit) == 9; }));

  struct Case {
    std::string streamId, passphrase;
    srtserver::Refusal why;
  };
  const Case cases[] = {
      {"right", "not the passphrase", srtserver::Refusal::WrongPassphrase},
      {"right", "", srtserver::Refusal::NoPassphrase},
      {"wrong", "the passphrase", srtserver::Refusal::WrongKey},
      {"#!::r=right,m=request", "the passphrase", srtserver::Refusal::NotPublishing},
      {"right", "the passphrase", srtserver::Refusal::Busy},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].streamId + " / " + cases[i].passphrase);
    SRTSOCKET other = call(port_, cases[i].streamId, cases[i].passphrase);
    ASSERT_TRUE(seen_.waitFor([i](const Seen& s) { return s.refusals.size() > i; }));
    seen_.look([&](const Seen& s) { EXPECT_EQ(s.refusals[i], cases[i].why); });
    if (other != SRT_INVALID_SOCK) srt_close(other);
  }
  srt_close(publisher);
  ASSERT_TRUE(seen_.waitFor([](const Seen& s) { return !s.ends.empty(); }));
  seen_.look([&](const Seen& s) {
    EXPECT_EQ(s.ends[0], "SRT connection closed");
    EXPECT_EQ(count(s.kinds, rtmp::kH264AccessUnit), 10u);
    EXPECT_EQ(s.kinds.front(), rtmp::kH264DecoderConfig);
    EXPECT_EQ(count(s.kinds, rtmp::kAacDecoderConfig), 1u);
    EXPECT_GT(count(s.kinds, rtmp::kAacFrame), 40u);
    EXPECT_EQ(s.refusals.size(), std::size(cases));
    EXPECT_TRUE(s.drops.empty());
  });
}

// A caller let in that sends no picture is dropped at the preparation bound,
// and the next one is served.
TEST_F(SrtListenerTest, ACallerWithoutAPictureIsDroppedAtThePreparationBound) {
  start(std::chrono::seconds(1));
  SRTSOCKET silent = call(port_, "right", "the passphrase");
  ASSERT_NE(silent, SRT_INVALID_SOCK);
  ASSERT_TRUE(seen_.waitFor([](const Seen& s) { return !s.drops.empty(); }));
  seen_.look([](const Seen& s) { EXPECT_EQ(s.drops[0], "no video access unit with its parameter sets within 1 s"); });
  SRTSOCKET next = call(port_, "right", "the passphrase");
  ASSERT_NE(next, SRT_INVALID_SOCK);
  send(next, fixture("small.ts"));
  EXPECT_TRUE(seen_.waitFor([](const Seen& s) { return count(s.kinds, rtmp::kH264AccessUnit) == 9; }));
  srt_close(silent);
  srt_close(next);
  seen_.look([](const Seen& s) { EXPECT_TRUE(s.refusals.empty()); });
}
