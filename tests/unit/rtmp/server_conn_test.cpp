/*
 * Plays scripted clients against a server connection over an in-memory transport and compares the
 * parsed replies. prepare runs the handshake and the command exchange up to publish or play and
 * fills in the stream description. The publish status is held back until the first readPacket,
 * which leaves a gap in which refusePublish can send an error status instead. After that,
 * readPacket turns media messages into packets until the input ends.
 */
#include <gtest/gtest.h>

#include "cases/rtmp_client.h"
#include "rtmp/server_conn.h"

namespace rtmp::testing {
namespace {

using V = AmfValue;

// The connection owns the transport, and the raw pointer only observes it, so it is valid as long
// as conn lives. input is declared before conn and is therefore destroyed after the transport
// built from it.
struct Served {
  explicit Served(Bytes in) : input(std::move(in)) {
    auto t = std::make_unique<MemoryTransport>(input);
    // The pointer has to be taken before the move below empties t.
    transport = t.get();
    conn = std::make_unique<ServerConn>(std::move(t));
  }
  // Parses the whole output from its beginning on each call, so counts are cumulative and two
  // calls can be compared to see what was sent in between.
  std::vector<Message> replies() const { return serverMessages(transport->output()); }
  Bytes input;
  MemoryTransport* transport;
  std::unique_ptr<ServerConn> conn;
};

base::TimePoint soon() { return base::Clock::now() + std::chrono::seconds(15); }

TEST(CommandExchange, RepliesToConnectAndCreateStreamThenSendsPublishStatusOnFirstRead) {
  Served s(ClientScript().publishSequence().bytes());
  ASSERT_TRUE(s.conn->prepare(soon()));
  // The deadline passed in covers the command exchange only. Left in place, it would also cut off
  // media reads 15 seconds later.
  EXPECT_EQ(s.transport->deadline(), base::kNoDeadline);
  EXPECT_EQ(s.conn->stream().app, "live");
  EXPECT_EQ(s.conn->stream().streamName, "key");
  EXPECT_EQ(s.conn->stream().url, "rtmp://127.0.0.1:1935/live/key");
  // Has to be taken before readPacket, which adds the publish status to the same output.
  auto before = s.replies();
  // The script ends with publish, so this read sends the pending status and then runs into the end
  // of the input.
  auto eof = s.conn->readPacket();
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), "EOF");

  auto msgs = s.replies();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(before.size(), 5u);  // the publish status waits for the first read
  // Window Ack Size, Set Peer Bandwidth (dynamic), Set Chunk Size on csid 2.
  const Bytes head = s.transport->output();
  // 3073 is the server's handshake: one version byte and two blocks of 1536. The three messages
  // have 12-byte headers and bodies of 4, 5 and 4 bytes, hence 16, 17 and 16. 0x2625a0 is
  // 2,500,000 and 0x10000 is 65536.
  EXPECT_EQ(Bytes(head.begin() + 3073, head.begin() + 3073 + 16 + 17 + 16),
            hex("02 000000 000004 05 00000000 002625a0"
                "02 000000 000005 06 00000000 002625a0 02"
                "02 000000 000004 01 00000000 00010000"));
  EXPECT_EQ(msgs[3].csid, 3u);
  EXPECT_EQ(msgs[3].type, kCommandAmf0);
  EXPECT_EQ(msgs[3].timestamp, 0u);
  EXPECT_EQ(amf0Of(msgs[3]),
            (std::vector<V>{V::str("_result"), V::num(1),
                            V::object({{"fmsVer", V::str("LNX 9,0,124,2")}, {"capabilities", V::num(31)}}),
                            V::object({{"level", V::str("status")},
                                       {"code", V::str("NetConnection.Connect.Success")},
                                       {"description", V::str("Connection succeeded.")},
                                       {"objectEncoding", V::num(0)}})}));
  EXPECT_EQ(msgs[4].csid, 3u);
  EXPECT_EQ(msgs[4].streamId, 0u);
  // The second value repeats the client's transaction id, and the last one is the stream id that
  // the client is to use from now on.
  EXPECT_EQ(amf0Of(msgs[4]), (std::vector<V>{V::str("_result"), V::num(2), V::null(), V::num(1)}));
  // The status travels on message stream 1, the id handed out by the createStream result, while
  // that result itself went out on stream 0.
  EXPECT_EQ(msgs[5].csid, 5u);
  EXPECT_EQ(msgs[5].streamId, 1u);
  EXPECT_EQ(amf0Of(msgs[5]), (std::vector<V>{V::str("onStatus"), V::num(3), V::null(),
                                             V::object({{"level", V::str("status")},
                                                        {"code", V::str("NetStream.Publish.Start")},
                                                        {"description", V::str("publish start")}})}));
}

TEST(CommandExchange, ObjectEncodingIsEchoed) {
  Served s(ClientScript()
               .command(3, 0, "connect", 1,
                        {V::object({{"app", V::str("live")}, {"tcUrl", V::str("rtmp://h/live")},
                                    {"objectEncoding", V::num(3)}})})
               .command(3, 0, "publish", 2, {V::null(), V::str("k")})
               .bytes());
  ASSERT_TRUE(s.conn->prepare(soon()));
  auto msgs = s.replies();
  // Three control messages and the connect result. This client publishes without createStream,
  // which prepare accepts, so there is no second result.
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(amf0Of(msgs[3])[3].get("objectEncoding")->number, 3);
}

TEST(CommandExchange, ReleaseStreamAndFcPublishBeforeCreateStreamGetNoReplies) {
  // The two extra commands use up transaction ids 2 and 3. The createStream result must still
  // carry 4, the id of its own request, and the stream must remember 5, the id of publish.
  Served s(ClientScript()
               .command(3, 0, "connect", 1, {V::object({{"app", V::str("live")}, {"tcUrl", V::str("rtmp://h/live")}})})
               .command(3, 0, "releaseStream", 2, {V::null(), V::str("key")})
               .command(3, 0, "FCPublish", 3, {V::null(), V::str("key")})
               .command(3, 0, "createStream", 4, {V::null()})
               .command(8, 1, "publish", 5, {V::null(), V::str("key"), V::str("live")})
               .bytes());
  ASSERT_TRUE(s.conn->prepare(soon()));
  auto msgs = s.replies();
  ASSERT_EQ(msgs.size(), 5u);  // 3 control, connect result, createStream result
  EXPECT_EQ(amf0Of(msgs[4]), (std::vector<V>{V::str("_result"), V::num(4), V::null(), V::num(1)}));
  EXPECT_EQ(s.conn->stream().transactionId, 5);
}

TEST(CommandExchange, TcUrlFallsBackToLowerCaseKey) {
  // An empty tcUrl counts as missing, so the lookup goes on to tcurl; taking the empty value would
  // leave the URL without a host.
  Served s(ClientScript()
               .command(3, 0, "connect", 1,
                        {V::object({{"app", V::str("live")}, {"tcUrl", V::str("")}, {"tcurl", V::str("rtmp://x/live")}})})
               .command(3, 0, "publish", 2, {V::null(), V::str("k")})
               .bytes());
  ASSERT_TRUE(s.conn->prepare(soon()));
  EXPECT_EQ(s.conn->stream().url, "rtmp://x/live/k");
}

struct FailCase {
  std::string name;
  Bytes input;
  std::string error;
  std::size_t replies;  // messages the server sent before failing
};

// gtest finds this by argument lookup when it prints a parameter; without it, a failure would show
// the raw bytes of the struct.
void PrintTo(const FailCase& c, std::ostream* os) { *os << c.name; }

// The reply count tells how far the exchange got: 0 means that connect was not answered, 4 is
// three control messages plus the connect result, and 5 adds the createStream result.
std::vector<FailCase> failCases() {
  auto obj = [](std::initializer_list<std::pair<std::string, V>> p) { return V::object(p); };
  V app = V::str("live");
  // A bad tcUrl is reported only after createStream was answered, hence 5 replies, while a missing
  // app stops connect itself with 0. An empty tcUrl and a bare "live" both lack a host;
  // "//host/live" has one, so the missing scheme is what gets reported.
  return {
      {"wrong_version", cat({hex("06"), Bytes(3072, 0)}), "VersionInvalid(6)", 0},
      {"no_tc_url", ClientScript().publishSequence("").bytes(), "TcUrlHostEmpty", 5},
      {"tc_url_without_host", ClientScript().publishSequence("live").bytes(), "TcUrlHostEmpty", 5},
      {"tc_url_without_scheme", ClientScript().publishSequence("//host/live").bytes(), "TcUrlSchemeEmpty", 5},
      {"first_command_not_connect", ClientScript().command(3, 0, "createStream", 1, {V::null()}).bytes(),
       "FirstCommandNotConnect", 0},
      {"connect_without_object", ClientScript().command(3, 0, "connect", 1, {}).bytes(), "ConnectParamsInvalid", 0},
      {"connect_object_not_object", ClientScript().command(3, 0, "connect", 1, {V::str("x")}).bytes(),
       "ConnectParamsInvalid", 0},
      {"connect_without_app", ClientScript().command(3, 0, "connect", 1, {obj({{"tcUrl", V::str("rtmp://h/a")}})}).bytes(),
       "ConnectMissingApp", 0},
      {"publish_without_name", ClientScript()
                                   .command(3, 0, "connect", 1, {obj({{"app", app}, {"tcUrl", V::str("rtmp://h/a")}})})
                                   .command(3, 0, "publish", 2, {V::null()})
                                   .bytes(),
       "PublishParamsInvalid", 4},
      {"play_without_name", ClientScript()
                                .command(3, 0, "connect", 1, {obj({{"app", app}, {"tcUrl", V::str("rtmp://h/a")}})})
                                .command(3, 0, "play", 2, {V::null()})
                                .bytes(),
       "PlayParamsInvalid", 4},
      {"stream_name_with_control_character",
       ClientScript()
           .command(3, 0, "connect", 1, {obj({{"app", app}, {"tcUrl", V::str("rtmp://h/a")}})})
           .command(3, 0, "publish", 2, {V::null(), V::str("a\nb")})
           .bytes(),
       "parse \"/live/a\nb\": invalid control character in URL", 4},
      {"command_with_one_value", ClientScript().message(3, kCommandAmf0, 0, 0, hex("02 0007 636f6e6e656374")).bytes(),
       "CmdLenInvalid", 0},
      {"command_name_not_string", ClientScript().message(3, kCommandAmf0, 0, 0, hex("00 0000000000000000 05")).bytes(),
       "CmdNameInvalid", 0},
      {"transaction_id_not_number", ClientScript().message(3, kCommandAmf0, 0, 0, hex("02 0001 63 05")).bytes(),
       "CmdTransIdInvalid", 0},
      {"deeply_nested_connect", [] {
         // The string "connect" and the number 1, so the name and the transaction id are valid and
         // the parser goes on to the arguments.
         Bytes body = hex("02 0007 636f6e6e656374 00 3ff0000000000000");
         // Each five-byte group is an AMF0 strict array of one element, and that element is the
         // next array. 10,000 levels make a body of 19 + 50,000 bytes, still under 64 KiB, so the
         // nesting is refused and not the size.
         for (int i = 0; i < 10000; ++i) body.insert(body.end(), {0x0A, 0, 0, 0, 1});
         // The larger chunk size lets the 50,019 bytes travel in a single chunk.
         return ClientScript().setChunkSize(65536).message(3, kCommandAmf0, 0, 0, body).bytes();
       }(),
       "AmfNestingTooDeep", 0},
      {"eighteen_chunk_streams", [] {
         ClientScript c;
         // Chunk streams 3 to 20 are 18 in all. Each message is complete, so a chunk stream goes
         // on counting after its message has ended. The audio before connect is not itself an
         // error.
         for (std::uint32_t csid = 3; csid < 21; ++csid) c.message(csid, kAudio, 1, 0, hex("af01"));
         return c.bytes();
       }(),
       "TooManyCsid", 0},
      {"message_over_4_mib", ClientScript().raw(hex("04 000000 400001 09 01000000")).bytes(), "MsgDataTooBig(4194305)",
       0},
      // Before the publish command only commands and control arrive: a
      // larger message is refused at its header, whatever its type.
      {"message_over_64_kib_before_publish", ClientScript().raw(hex("04 000000 010001 09 01000000")).bytes(),
       "MsgDataTooBig(65537)", 0},
      {"message_over_64_kib_after_connect",
       ClientScript()
           .command(3, 0, "connect", 1, {obj({{"app", app}, {"tcUrl", V::str("rtmp://h/a")}})})
           .raw(hex("04 000000 010001 14 01000000"))
           .bytes(),
       "MsgDataTooBig(65537)", 4},
      {"client_closes_after_connect",
       ClientScript().command(3, 0, "connect", 1, {obj({{"app", app}, {"tcUrl", V::str("rtmp://h/a")}})}).bytes(), "EOF",
       4},
  };
}

class FailCaseTest : public ::testing::TestWithParam<FailCase> {};

TEST_P(FailCaseTest, PrepareFailsClosesAndSendsNoStatus) {
  const auto& c = GetParam();
  Served s(c.input);
  auto st = s.conn->prepare(soon());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), c.error);
  // prepare closes the transport itself when it fails; the test makes no close call.
  EXPECT_TRUE(s.transport->closed());
  // An exact count also rules out a status message sent on the way out.
  EXPECT_EQ(s.replies().size(), c.replies);
}

// The case names become test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Table, FailCaseTest, ::testing::ValuesIn(failCases()),
                         [](const auto& info) { return info.param.name; });

TEST(ServerConn, PlayerGetsThePlayStatus) {
  Served s(ClientScript()
               .command(3, 0, "connect", 1, {V::object({{"app", V::str("live")}, {"tcUrl", V::str("rtmp://h/live")}})})
               .command(3, 0, "createStream", 2, {V::null()})
               .command(8, 1, "play", 3, {V::null(), V::str("key")})
               .bytes());
  ASSERT_TRUE(s.conn->prepare(soon()));
  EXPECT_EQ(s.conn->stream().role, StreamInfo::Role::Player);
  // The script is used up after play, so this read fails; the replies are counted after it.
  EXPECT_FALSE(s.conn->readPacket());
  auto msgs = s.replies();
  // Three control messages, the results of connect and createStream, two user control events and
  // three statuses.
  ASSERT_EQ(msgs.size(), 10u);
  // Event 4 (stream is recorded) comes before event 0 (stream begin), both for stream 1.
  EXPECT_EQ(Bytes(msgs[5].payload.data(), msgs[5].payload.data() + 6), hex("0004 00000001"));
  EXPECT_EQ(Bytes(msgs[6].payload.data(), msgs[6].payload.data() + 6), hex("0000 00000001"));
  const char* codes[] = {"NetStream.Play.Reset", "NetStream.Play.Start", "NetStream.Data.Start"};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(msgs[7 + i].csid, 5u);
    // Index 3 is the information object, after the command name, the transaction id and the null.
    EXPECT_EQ(amf0Of(msgs[7 + i])[3].get("code")->text, codes[i]);
  }
}

TEST(ServerConn, RefusedPublisherGetsBadNameAtLevelErrorAndIsClosed) {
  Served s(ClientScript().publishSequence().bytes());
  ASSERT_TRUE(s.conn->prepare(soon()));
  // Has to come after prepare and before the first readPacket, while the publish status is still
  // pending. The refusal takes its place as the sixth message and uses the same transaction id, 3.
  s.conn->refusePublish();
  auto msgs = s.replies();
  ASSERT_EQ(msgs.size(), 6u);
  EXPECT_EQ(msgs[5].csid, 5u);
  EXPECT_EQ(msgs[5].streamId, 1u);
  EXPECT_EQ(amf0Of(msgs[5]), (std::vector<V>{V::str("onStatus"), V::num(3), V::null(),
                                             V::object({{"level", V::str("error")},
                                                        {"code", V::str("NetStream.Publish.BadName")},
                                                        {"description", V::str("wrong stream key")}})}));
  EXPECT_TRUE(s.transport->closed());
  EXPECT_FALSE(s.conn->readPacket());  // nothing more is read, no Publish.Start follows
  EXPECT_EQ(s.replies().size(), 6u);
}

TEST(ServerConn, MediaAfterPublishBecomesPackets) {
  Served s(ClientScript()
               .publishSequence()
               .message(6, kVideo, 1, 0, hex("17 00 000000 01640028"))    // decoder config
               .message(6, kVideo, 1, 40, hex("17 01 000000 00000001 65"))  // key frame
               .message(4, kAudio, 1, 42, hex("af 01 2110"))
               .command(3, 0, "FCUnpublish", 6, {V::null(), V::str("key")})
               .message(6, kVideo, 1, 73, hex("27 01 000021 00000001 41"))
               .bytes());
  ASSERT_TRUE(s.conn->prepare(soon()));
  // Timestamps in milliseconds become nanoseconds: 40 gives 40,000,000. The three bytes after 27
  // 01 are the composition offset, 0x21 = 33 ms. The payload loses its five-byte video or two-byte
  // audio header. The decoder config isn't flagged as a key frame although its first byte is 17,
  // the same as that of the key frame.
  struct Want {
    int kind;
    bool key;
    std::int64_t timeNs, ctsNs;
    Bytes data;
  } want[] = {
      {kH264DecoderConfig, false, 0, 0, hex("01640028")},
      {kH264AccessUnit, true, 40'000'000, 0, hex("00000001 65")},
      {kAacFrame, false, 42'000'000, 0, hex("2110")},
      {kH264AccessUnit, false, 73'000'000, 33'000'000, hex("00000001 41")},
  };
  for (const auto& w : want) {
    // FCUnpublish lies between the audio and the last video message. It yields no packet and
    // doesn't end the stream, so the fourth read still finds the frame.
    auto p = s.conn->readPacket();
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->kind, w.kind);
    EXPECT_EQ(p->keyFrame, w.key);
    EXPECT_EQ(p->timeNs, w.timeNs);
    EXPECT_EQ(p->compositionOffsetNs, w.ctsNs);
    EXPECT_EQ(Bytes(p->data.data(), p->data.data() + p->data.size()), w.data);
  }
  auto end = s.conn->readPacket();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message(), "EOF");
}

TEST(ServerConn, AfterPublishMessagesUpTo4MiBAreRead) {
  // The body is far over the 64 KiB that applies before publish, so this works only if the limit
  // is raised once publish has been accepted. 0x00100000 is the length prefix of the NAL unit,
  // 1,048,576 bytes.
  Bytes au = cat({hex("17 01 000000 00100000"), Bytes(1 << 20, 0x65)});  // a 1 MiB key frame
  Served s(ClientScript().publishSequence().message(6, kVideo, 1, 0, au).bytes());
  ASSERT_TRUE(s.conn->prepare(soon()));
  auto p = s.conn->readPacket();
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->kind, kH264AccessUnit);
  // Only the five-byte video header is removed; the four-byte length prefix stays in the data,
  // which gives 1,048,580 bytes.
  EXPECT_EQ(p->data.size(), au.size() - 5);
}

TEST(ServerConn, ReadingBeforePrepareFails) {
  Served s(Bytes{});
  // Without prepare there is no publishing stream to read from, and the call returns an error and
  // no packet.
  EXPECT_FALSE(s.conn->readPacket());
}

}  // namespace
}  // namespace rtmp::testing
