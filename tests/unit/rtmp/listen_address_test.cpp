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
  auto hp = listenHostPort(GetParam().url);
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
  EXPECT_EQ((HostPort{"::1", "1935"}).text(), "[::1]:1935");
  EXPECT_EQ((HostPort{"0.0.0.0", "1935"}).text(), "0.0.0.0:1935");
}

TEST(ListenAddress, NotAUrl) { EXPECT_FALSE(listenHostPort("not a url")); }

}  // namespace
}  // namespace rtmp
