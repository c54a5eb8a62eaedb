// RTMPS: what a client sends to the TLS port, from its first byte, as the
// server side of the TLS transport reads it (over bytes in memory). The
// handshake must fail with an error, never crash, and take only what is
// given; a completed one (the input's own ClientHello) may then be read.

#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "rtmp/memory_transport.h"
#include "rtmp/test_certificate.h"
#include "rtmp/tls_context.h"
#include "rtmp/tls_transport.h"

namespace {

std::shared_ptr<rtmp::TlsServerContext> context() {
  static std::shared_ptr<rtmp::TlsServerContext> made = [] {
    char dir[] = "/tmp/feedgate-tls-fuzz-XXXXXX";
    if (::mkdtemp(dir) == nullptr) std::abort();
    if (!rtmptest::writeTestCertificate(dir, "fuzz")) std::abort();
    auto loaded = rtmp::TlsServerContext::load(std::string(dir) + "/fuzz.crt", std::string(dir) + "/fuzz.key");
    if (!loaded) std::abort();
    return *loaded;
  }();
  return made;
}

}  // namespace

// The first byte sets how much each read of the socket returns (TCP cuts a
// stream anywhere); the rest is the client's bytes.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
  const std::size_t piece = 1 + data[0] % 64;
  rtmp::TlsTransport tls(std::make_unique<rtmp::MemoryTransport>(std::span(data + 1, size - 1), piece),
                         context()->current());
  std::uint8_t out[4096];
  for (int reads = 0; reads < 64; ++reads) {
    auto n = tls.readSome(out);
    if (!n || *n == 0) break;
  }
  return 0;
}
