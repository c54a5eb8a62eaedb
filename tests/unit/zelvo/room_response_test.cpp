#include "zelvo/room_response.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "room_answers.h"

namespace zelvo {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

RoomResponse joined() {
  RoomResponse r;
  auto st = decodeRecord(testutil::kJoinAnswer, r);
  EXPECT_TRUE(st) << st.error().message();
  return r;
}

TEST(RoomResponseDecode, FillsEveryFieldOfTheJoinAnswer) {
  RoomResponse r = joined();
  EXPECT_EQ(r.accessKey, "ak-1");
  EXPECT_EQ(r.links.gui, "https://zelvo.example/r/1");
  EXPECT_EQ(r.links.guestJoin, "https://zelvo.example/g/tok");
  EXPECT_EQ(r.links.websocket, "wss://zelvo.example/ws");
  EXPECT_EQ(r.room.guestToken, "tok");
  EXPECT_FALSE(r.room.shutdown);
  EXPECT_EQ(r.room.sip.uri, "sip:r1@zelvo.example");
  EXPECT_EQ(r.room.sip.domain, "zelvo.example");
  EXPECT_EQ(r.room.sip.authorizationUser, "au");
  EXPECT_EQ(r.room.sip.password, "sp");
  EXPECT_EQ(r.room.sip.wsServers, "wss://sip.zelvo.example");
  EXPECT_EQ(r.room.sip.displayName, "Room 1");
  EXPECT_EQ(r.user.id, "u7");
  EXPECT_EQ(r.user.sip.uri, "sip:u7@zelvo.example");
  EXPECT_FALSE(r.ready);
  EXPECT_EQ(r.signaling.type, "tarn");

  const base::ClientConfigInterface& c = r;
  EXPECT_EQ(c.getSigEndpoint(), "wss://tarn.zelvo.example/ws");
  EXPECT_EQ(c.getAuthToken(), "at-1");
  EXPECT_EQ(c.getClientID(), "c-1");
  EXPECT_EQ(c.getConfID(), "cf-1");
  EXPECT_EQ(c.getDisplayname(), "rtmp-test");
  EXPECT_EQ(c.getStunServers(),
            (std::vector<std::string>{"stun:stun1.zelvo.example:3478", "stun:stun2.zelvo.example:3478"}));
  EXPECT_EQ(c.getTurnServerURLs(), (std::vector<std::string>{"turn:turn1.zelvo.example:3478?transport=udp"}));
  EXPECT_EQ(c.getTurnServerUsername(), "tu");
  EXPECT_EQ(c.getTurnServerPassword(), "tp");
}

TEST(RoomResponseDecode, AbsentKeysLeaveFieldsPresentOnesReplace) {
  RoomResponse r = joined();
  auto st = decodeRecord(R"({"ready": true, "links": {"gui": "g2"},
                             "signaling": {"options": {"stun_servers": ["stun:only"]}}})",
                         r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_TRUE(r.ready);
  EXPECT_EQ(r.links.gui, "g2");
  EXPECT_EQ(r.links.guestJoin, "https://zelvo.example/g/tok");  // sibling of a present key
  EXPECT_EQ(r.accessKey, "ak-1");
  EXPECT_EQ(r.user.name, "rtmp-test");
  EXPECT_EQ(r.signaling.type, "tarn");
  EXPECT_EQ(r.getAuthToken(), "at-1");
  EXPECT_EQ(r.getStunServers(), std::vector<std::string>{"stun:only"});  // the whole list replaced
  EXPECT_EQ(r.getTurnServerUsername(), "tu");
}

TEST(RoomResponseDecode, ReadsOnlyTheFirstValue) {
  RoomResponse r;
  auto st = decodeRecord(R"({"access_key": "a"} {"access_key": "b"} trailing ]] garbage)", r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.accessKey, "a");
}

TEST(RoomResponseDecode, NullLeavesTextsAndRecordsAndEmptiesLists) {
  RoomResponse r = joined();
  auto st = decodeRecord(R"({"access_key": null, "links": null, "ready": null,
                             "signaling": {"options": {"stun_servers": null}}})",
                         r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.accessKey, "ak-1");
  EXPECT_EQ(r.links.gui, "https://zelvo.example/r/1");
  EXPECT_TRUE(r.getStunServers().empty());
}

struct BadCase {
  const char* name;
  std::string body;
  const char* want;  // a piece of the decoder's text
};
void PrintTo(const BadCase& c, std::ostream* os) { *os << c.name; }

std::string arrayOfOnes(int n) {
  std::string s = "[1";
  for (int i = 1; i < n; ++i) s += ",1";
  return s + "]";
}

class RoomResponseRejects : public ::testing::TestWithParam<BadCase> {};

TEST_P(RoomResponseRejects, WithTheDecodersText) {
  RoomResponse r;
  auto st = decodeRecord(GetParam().body, r);
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), HasSubstr(GetParam().want));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RoomResponseRejects,
    ::testing::Values(
        BadCase{"EmptyBody", "", "parse error"},
        BadCase{"OnlySpace", "  \n", "unexpected end of input"},
        BadCase{"NotJson", "<html>", "syntax error"},
        BadCase{"Truncated", R"({"access_key": "a)", "parse error"},
        BadCase{"TopLevelArray", "[]", "type must be object, but is array"},
        BadCase{"ReadyAsText", R"({"ready": "yes"})", "type must be boolean, but is string"},
        BadCase{"AccessKeyAsNumber", R"({"access_key": 5})", "type must be string, but is number"},
        BadCase{"LinksAsText", R"({"links": "x"})", "type must be object, but is string"},
        BadCase{"ShutdownAsNumber", R"({"room": {"shutdown": 1}})", "type must be boolean, but is number"},
        BadCase{"StunAsText", R"({"signaling": {"options": {"stun_servers": "stun:x"}}})",
                "type must be array, but is string"},
        BadCase{"StunEntryAsNumber", R"({"signaling": {"options": {"stun_servers": [1]}}})",
                "type must be string, but is number"},
        BadCase{"TurnEntryAsText", R"({"signaling": {"options": {"turn_servers": ["turn:x"]}}})",
                "type must be object, but is string"},
        BadCase{"TooManyValues", arrayOfOnes(300000), "more than 262144 values"},
        BadCase{"TooDeep", std::string(200, '[') + std::string(200, ']'), "nesting deeper"}),
    [](const auto& info) { return info.param.name; });

struct TurnCase {
  const char* name;
  const char* turnServers;  // the "turn_servers" member, or "" for none
  std::vector<std::string> wantURLs;
  const char* wantUser;
  const char* wantPassword;
};
void PrintTo(const TurnCase& c, std::ostream* os) { *os << c.name; }

class TurnGetters : public ::testing::TestWithParam<TurnCase> {};

TEST_P(TurnGetters, ExposeOnlyTheFirstEntry) {
  std::string body = R"({"signaling": {"options": {"client_id": "c")";
  if (*GetParam().turnServers != '\0') body += std::string(R"(, "turn_servers": )") + GetParam().turnServers;
  body += "}}}";
  RoomResponse r;
  auto st = decodeRecord(body, r);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(r.getTurnServerURLs(), GetParam().wantURLs);
  EXPECT_EQ(r.getTurnServerUsername(), GetParam().wantUser);
  EXPECT_EQ(r.getTurnServerPassword(), GetParam().wantPassword);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TurnGetters,
    ::testing::Values(
        TurnCase{"Missing", "", {}, "", ""}, TurnCase{"Empty", "[]", {}, "", ""},
        TurnCase{"TwoEntries",
                 R"([{"urls": ["turn:a:3478", "turns:a:5349"], "username": "ua", "password": "pa"},
                     {"urls": ["turn:b:3478"], "username": "ub", "password": "pb"}])",
                 {"turn:a:3478", "turns:a:5349"}, "ua", "pa"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelvo
