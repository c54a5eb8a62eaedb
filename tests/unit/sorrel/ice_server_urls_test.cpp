#include "sorrel/webrtc/ice_server_urls.h"

#include <gtest/gtest.h>

namespace sorrel::webrtc {
namespace {

TEST(IceServerUrls, StunAndTurnEntries) {
  auto got = toWebrtcbinIceSettings({
      {{"stun:stun.example.net:3478", "stun:second.example.net"}, "", ""},
      {{"turn:turn.example.net:3478?transport=udp", "turns:turn.example.net:443?transport=tcp"}, "user", "secret"},
  });
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->stunServer, "stun://stun.example.net:3478");  // one STUN server only: the first
  EXPECT_EQ(got->turnServers, (std::vector<std::string>{"turn://user:secret@turn.example.net:3478?transport=udp",
                                                        "turns://user:secret@turn.example.net:443?transport=tcp"}));
}

TEST(IceServerUrls, CredentialsAreEscaped) {
  auto got = toWebrtcbinIceSettings({{{"turn:10.77.0.2:3478"}, "17000:us er@x", "p:a/s%s?#"}});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->turnServers.size(), 1u);
  EXPECT_EQ(got->turnServers[0], "turn://17000%3Aus%20er%40x:p%3Aa%2Fs%25s%3F%23@10.77.0.2:3478");
}

TEST(IceServerUrls, EmptyEntriesGiveNothing) {
  auto got = toWebrtcbinIceSettings({{{}, "", ""}, {{}, "", ""}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stunServer, "");
  EXPECT_TRUE(got->turnServers.empty());
}

TEST(IceServerUrls, AlreadySlashedFormAndStunsAreAccepted) {
  auto got = toWebrtcbinIceSettings({{{"stuns:secure.example.net", "stun://plain.example.net:19302"}, "", ""}});
  ASSERT_TRUE(got);
  EXPECT_EQ(got->stunServer, "stun://plain.example.net:19302");
}

TEST(IceServerUrls, BadUrlsAreErrorsThatNeverShowCredentials) {
  for (const char* url : {"http://x", "nohost", "turn:", "turn::3478", ":x"}) {
    auto got = toWebrtcbinIceSettings({{{url}, "user", "hunter2"}});
    ASSERT_FALSE(got) << url;
    EXPECT_EQ(got.error().message(), std::string("invalid ICE server URL: ") + url);
    EXPECT_EQ(got.error().message().find("hunter2"), std::string::npos);
  }
}

}  // namespace
}  // namespace sorrel::webrtc
