// RTMPS: the TLS transport over a real socket pair, a client made with
// OpenSSL on the other end, certificates made for the test.

#include "rtmp/tls_transport.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <tuple>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "rtmp/tcp_transport.h"
#include "rtmp/test_certificate.h"
#include "rtmp/tls_context.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// ASSERT_TRUE returns only from this helper, but GoogleTest skips the test body once SetUp() has
// recorded a fatal failure, so no test runs without its certificates.
void makeCertificate(const fs::path& dir, const std::string& name) {
  ASSERT_TRUE(rtmptest::writeTestCertificate(dir.string(), name));
}

// One Client makes one connection: connect() stores the SSL that the destructor frees, before the
// context. SSL_free accepts null, so a Client that never connects can be destroyed too.
struct Client {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = nullptr;
  ~Client() {
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  }
  // The handshake on `fd`; the server certificate's common name, or "" on failure.
  std::string connect(int fd) {
    ssl = SSL_new(ctx);
    // SSL_set_fd does not hand over the descriptor: SSL_free leaves it open, and the fixture
    // closes it.
    SSL_set_fd(ssl, fd);
    // A client context does not verify the peer by default, so the test's own certificate needs no
    // trusted issuer here.
    if (SSL_connect(ssl) != 1) return "";
    // The get1 form takes a reference of its own, hence the X509_free below.
    X509* peer = SSL_get1_peer_certificate(ssl);
    char cn[128] = "";
    X509_NAME_get_text_by_NID(X509_get_subject_name(peer), NID_commonName, cn, sizeof cn);
    X509_free(peer);
    return cn;
  }
};

// Each test gets a fresh directory with two certificate pairs, "first" and "second". The two
// socket ends have different owners: the transport from server() closes fds_[0], the fixture
// closes fds_[1]. Every pair() therefore has to be followed by one server() call.
class TlsTransportTest : public testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
    char tmpl[] = "/tmp/feedgate-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    makeCertificate(dir_, "first");
    makeCertificate(dir_, "second");
  }
  void TearDown() override {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fs::remove_all(dir_);
  }
  std::string file(const char* name) const { return (dir_ / name).string(); }
  // A new pair: the server's end for server(), the client's end in fds_[1].
  void pair() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds_), 0);
  }

  // The server end, which owns fds_[0].
  std::unique_ptr<rtmp::TlsTransport> server(const rtmp::TlsServerContext& context) {
    // context.current() is taken here, once per transport, so a later reload cannot change this
    // connection's certificate. The hook captures the fixture, which has to outlive the transport.
    return std::make_unique<rtmp::TlsTransport>(std::make_unique<rtmp::TcpTransport>(fds_[0]), context.current(),
                                                [this](const std::string& why) { failures_.push_back(why); });
  }

  fs::path dir_;
  int fds_[2] = {-1, -1};
  std::vector<std::string> failures_;
};

// The server's half of the handshake runs inside its first readSome(), and each side waits for the
// other, so the client needs a thread of its own.
TEST_F(TlsTransportTest, BytesGoBothWaysAfterTheHandshake) {
  auto context = rtmp::TlsServerContext::load(file("first.crt"), file("first.key"));
  ASSERT_TRUE(context) << context.error().message();
  pair();
  auto s = server(**context);
  // With a deadline, a stuck handshake becomes a failed read instead of a test that hangs.
  s->setDeadline(base::Clock::now() + 10s);
  auto client = std::async(std::launch::async, [fd = fds_[1]] {
    Client c;
    std::string cn = c.connect(fd);
    const char hello[] = "C0C1 as it would be";
    // sizeof counts the closing zero byte: 20 bytes go out for 19 characters. The read loop waits
    // for all 20 and the comparison drops the last.
    SSL_write(c.ssl, hello, sizeof hello);
    char back[8] = {};
    const int n = SSL_read(c.ssl, back, sizeof back);
    return std::make_tuple(cn, std::string(back, n > 0 ? n : 0), SSL_version(c.ssl));
  });
  std::vector<std::uint8_t> got;
  std::uint8_t buf[64];
  while (got.size() < sizeof("C0C1 as it would be")) {
    auto n = s->readSome(buf);
    ASSERT_TRUE(n) << n.error().message();
    // A read of zero bytes would add nothing to `got` and keep the loop turning for good.
    ASSERT_GT(*n, 0u);
    got.insert(got.end(), buf, buf + *n);
  }
  EXPECT_EQ(std::string(got.begin(), got.end() - 1), "C0C1 as it would be");
  const std::uint8_t reply[] = {'S', '0', 'S', '1'};
  ASSERT_TRUE(s->writeAll(reply));
  // This waits for the client thread, which sits in SSL_read until the reply is written, so it
  // must come after writeAll().
  auto [cn, back, version] = client.get();
  EXPECT_EQ(cn, "first");
  EXPECT_EQ(back, "S0S1");
  EXPECT_GE(version, TLS1_2_VERSION);
  EXPECT_TRUE(failures_.empty());
}

// What the listener meets on a TLS port besides an encoder: each fails its
// first read with the handshake's reason, said once to the hook.
TEST_F(TlsTransportTest, PlainRtmpAStallAndAnOldProtocolAreRefused) {
  auto context = rtmp::TlsServerContext::load(file("first.crt"), file("first.key"));
  ASSERT_TRUE(context);
  struct Case {
    const char* name;
    std::function<void(int fd)> client;
    const char* reason;  // in the error
  } cases[] = {
      {"plain RTMP C0+C1",
       [](int fd) {
         // One version byte and 1536 bytes of C1. The leading 3 is no TLS record type, so the
         // server can reject it without waiting for more.
         std::vector<std::uint8_t> c0c1(1537, 0);
         c0c1[0] = 3;
         (void)!::write(fd, c0c1.data(), c0c1.size());
       },
       "TLS handshake failed: "},
      {"half a ClientHello, then nothing",
       [](int fd) {
         // The record header announces 0x0200 = 512 bytes and only three follow, so the server
         // waits for the rest until its deadline.
         const std::uint8_t part[] = {0x16, 0x03, 0x01, 0x02, 0x00, 0x01, 0x00, 0x01};
         (void)!::write(fd, part, sizeof part);
       },
       "TLS handshake failed: i/o timeout"},
      {"TLS 1.1 only",
       [](int fd) {
         Client c;
         // Above security level 0, OpenSSL 3 will not offer TLS 1.1, and the client would give up
         // before the server had anything to refuse.
         SSL_CTX_set_security_level(c.ctx, 0);
         SSL_CTX_set_min_proto_version(c.ctx, TLS1_VERSION);
         SSL_CTX_set_max_proto_version(c.ctx, TLS1_1_VERSION);
         c.connect(fd);
       },
       "TLS handshake failed: "},
  };
  for (const auto& c : cases) {
    failures_.clear();
    pair();
    auto s = server(**context);
    // Kept short because the stalled case waits it out in full.
    s->setDeadline(base::Clock::now() + 300ms);
    auto peer = std::async(std::launch::async, c.client, fds_[1]);
    std::uint8_t buf[16];
    auto n = s->readSome(buf);
    ASSERT_FALSE(n) << c.name;
    // rfind with position 0 matches only at the start, so the reason has to be a prefix of the
    // message.
    EXPECT_EQ(n.error().message().rfind(c.reason, 0), 0u) << c.name << ": " << n.error().message();
    EXPECT_EQ(failures_.size(), 1u) << c.name;
    EXPECT_FALSE(s->writeAll(buf)) << c.name << ": a failed connection stays failed";
    EXPECT_EQ(failures_.size(), 1u) << c.name;
    // The order matters: closing the server's end and shutting down the client's wakes a peer
    // still blocked in its handshake, so get() returns. The thread must be done before the next
    // pair() closes its descriptor.
    s.reset();
    ::shutdown(fds_[1], SHUT_RDWR);
    peer.get();
  }
}

TEST_F(TlsTransportTest, ContextLoadErrorsNameTheFile) {
  auto missing = rtmp::TlsServerContext::load(file("none.crt"), file("first.key"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message().rfind("TLS certificate " + file("none.crt") + ": ", 0), 0u)
      << missing.error().message();
  // Both files are readable here; only the key does not belong to the certificate, and the error
  // has to name the key file.
  auto mismatched = rtmp::TlsServerContext::load(file("first.crt"), file("second.key"));
  ASSERT_FALSE(mismatched);
  EXPECT_NE(mismatched.error().message().find(file("second.key")), std::string::npos) << mismatched.error().message();
}

// Certificate renewal: the files are read again; a broken renewal keeps the
// certificate in use.
TEST_F(TlsTransportTest, ReloadServesTheNewCertificateToNewConnections) {
  // The context is loaded from copies, so that a renewal can overwrite them while the original
  // pairs stay intact for later steps.
  fs::copy_file(file("first.crt"), file("live.crt"));
  fs::copy_file(file("first.key"), file("live.key"));
  auto context = rtmp::TlsServerContext::load(file("live.crt"), file("live.key"));
  ASSERT_TRUE(context);
  auto servedName = [&] {
    pair();
    auto s = server(**context);
    s->setDeadline(base::Clock::now() + 10s);
    auto client = std::async(std::launch::async, [fd = fds_[1]] {
      Client c;
      std::string cn = c.connect(fd);
      // The handshake alone yields no application data; this byte gives the server's readSome()
      // something to return.
      SSL_write(c.ssl, "x", 1);
      return cn;
    });
    std::uint8_t buf[4];
    EXPECT_TRUE(s->readSome(buf));
    return client.get();
  };
  EXPECT_EQ(servedName(), "first");
  fs::copy_file(file("second.crt"), file("live.crt"), fs::copy_options::overwrite_existing);
  fs::copy_file(file("second.key"), file("live.key"), fs::copy_options::overwrite_existing);
  ASSERT_TRUE((*context)->reload());
  EXPECT_EQ(servedName(), "second");
  // Now live.crt is the second certificate and live.key the first key. The reload has to fail on
  // the mismatch and leave the second pair in service.
  fs::copy_file(file("first.key"), file("live.key"), fs::copy_options::overwrite_existing);  // half renewed
  EXPECT_FALSE((*context)->reload());
  EXPECT_EQ(servedName(), "second");
}

}  // namespace
