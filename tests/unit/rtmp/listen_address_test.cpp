#include <gtest/gtest.h>

#include "rtmp/listen_address.h"

namespace rtmp {
namespace {

struct Case {
  const char* url;
  const char* host;
  const char* port;
};

class ListenAddressTest : public ::testing::TestWithParam<Case> {};

TEST_P(ListenAddressTest, HostAndPort) {
  auto hp = parseListenAddress(GetParam().url);
  ASSERT_TRUE(hp) << hp.error().message();
  EXPECT_EQ(hp->host, GetParam().host);
  EXPECT_EQ(hp->port, GetParam().port);
}

INSTANTIATE_TEST_SUITE_P(Table, ListenAddressTest,
                         ::testing::Values(Case{"rtmp://0.0.0.0:1935", "0.0.0.0", "1935"},
                                           Case{"rtmp://127.0.0.1", "127.0.0.1", "1935"},
                                           Case{"rtmps://127.0.0.1", "127.0.0.1", "443"},
                                           Case{"rtmp://127.0.0.1:0", "127.0.0.1", "0"},
                                           Case{"tcp://127.0.0.1", "127.0.0.1", ""},
                                           Case{"rtmp://[::1]:1936", "::1", "1936"},
                                           Case{"rtmp://[::1]", "::1", "1935"}));

TEST(ListenAddress, TextPutsIpv6InBrackets) {
  auto at = [](const char* host) {
    ListenAddress a;
    a.host = host;
    a.port = "1935";
    return a.text();
  };
  EXPECT_EQ(at("::1"), "[::1]:1935");
  EXPECT_EQ(at("0.0.0.0"), "0.0.0.0:1935");
}

TEST(ListenAddress, LoopbackOnlyAddresses) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"rtmp://127.0.0.1:1935", true},  {"rtmp://127.8.9.1", true},      {"rtmp://localhost:1935", true},
      {"rtmp://[::1]:1935", true},      {"rtmp://[::ffff:127.0.0.1]:1", true},
      {"rtmp://0.0.0.0:1935", false},   {"rtmp://[::]:1935", false},     {"rtmp://10.77.0.1:1935", false},
      {"rtmp://example.org:1935", false}, {"::not a url", false},
  };
  for (const auto& c : cases) {
    auto a = parseListenAddress(c.addr);
    EXPECT_EQ(a && a->loopbackOnly(), c.loopback) << c.addr;
  }
}

TEST(ListenAddress, NotAUrl) { EXPECT_FALSE(parseListenAddress("not a url")); }

}  // namespace
}  // namespace rtmp
