/*
 * Checks both directions of the message codec: writeMsg turning a typed message into JSON text,
 * and readMsg turning text back into a message or a classified failure. Two tables drive most of
 * it. Each write row builds a message that is compared byte for byte with its expected text, then
 * read and written again. Each read row holds either an expected failure or a check on the decoded
 * message. Separate tests cover the type registry that maps a type name to a factory, the envelope
 * setters, invalid UTF-8 and deeply nested input.
 */
#include "tarnlink/tarn_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace tarnlink {
namespace {

// ---- writing ---------------------------------------------------------------

struct WriteCase {
  // Becomes the suffix of the generated test name, so it must be unique within the table and hold
  // only letters, digits or underscores.
  const char* name;
  // A factory, not a message: parameters must be copyable and a unique_ptr is not. Each test also
  // gets a fresh message this way.
  std::function<std::unique_ptr<MsgInterface>()> make;
  // The complete expected text. Key order and the absence of whitespace count, because it is
  // compared as a string.
  const char* json;
};

// Fills the sender and recipient but leaves msgID alone, which is why the expected texts carry an
// empty "msg_id".
template <typename M>
std::unique_ptr<M> envelope(const char* from = "client-1", const char* to = "conf-9") {
  auto m = std::make_unique<M>();
  m->from = from;
  m->to = to;
  return m;
}

const WriteCase kWriteCases[] = {
    {"CallStartWithSdpEscapes",
     [] {
       auto m = envelope<MsgCallStart>();
       m->data.sdp = {"offer", "v=0\r\na=x:<1>&\"q\"\\\r\n"};
       // U+2028 and U+2029 must come out as escapes, while the accented letter stays as its two
       // raw bytes. The expected text leaves its raw literal for those bytes, since \x is not an
       // escape inside one.
       m->data.displayName = "Feed \xe2\x80\xa8 \xe2\x80\xa9 \xc3\xa9";
       return m;
     },
     R"({"type":"call_start","msg_id":"","from":"client-1","to":"conf-9","data":{"sdp":{"type":"offer",)"
     R"("sdp":"v=0\r\na=x:\u003c1\u003e\u0026\"q\"\\\r\n"},"display_name":"Feed \u2028 \u2029 )"
     "\xc3\xa9"
     R"("}})"},
    {"SdpUpdate",
     [] {
       auto m = envelope<MsgSdpUpdate>();
       m->data.callID = "call-7";
       m->data.sdp = {"answer", "v=0"};
       return m;
     },
     R"({"type":"sdp_update","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"call-7","sdp":{"type":"answer","sdp":"v=0"}}})"},
    {"CallTerminateAlwaysHasTermCode",
     [] {
       auto m = envelope<MsgCallTerminate>();
       m->data.callID = "call-7";
       return m;
     },
     R"({"type":"call_terminate","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"call-7","term_code":0}})"},
    {"MuteVideoAlwaysHasEmptyCid",
     [] {
       auto m = envelope<MsgMuteVideo>();
       m->data.callID = "call-7";
       m->data.on = true;
       return m;
     },
     R"({"type":"mute_video","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"call-7","on":true,"cid":""}})"},
    {"EmptyEnvelopeIsWrittenAsEmptyStrings", [] { return envelope<MsgCallRejected>("", ""); },
     R"({"type":"call_rejected","msg_id":"","from":"","to":"","data":{"reject_code":0}})"},
    {"CallResumeHasSdpBeforeCallId",
     [] {
       // The sdp is left untouched and is still written, as an object with two empty strings.
       auto m = envelope<MsgCallResume>();
       m->data.callID = "c";
       return m;
     },
     R"({"type":"call_resume","msg_id":"","from":"client-1","to":"conf-9","data":{"sdp":{"type":"","sdp":""},"call_id":"c"}})"},
    {"SourceUpdateOptionalsAbsent",
     [] {
       // Unset lists are written as [] and the layout as 0, while the four unset optionals (bcast,
       // tovl, psrc, dsrc) leave no key at all.
       auto m = envelope<MsgSourceUpdate>();
       m->data.callID = "c";
       return m;
     },
     R"({"type":"source_update","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"c","asrc":[],"vsrc":[],"dims":[],"l":0,"src":[]}})"},
    {"SourceUpdateOptionalsPresentFalseAndZero",
     [] {
       auto m = envelope<MsgSourceUpdate>();
       m->data.callID = "c";
       m->data.audioSources = {1, -2};
       // The largest int64. It must keep all 19 digits; going through a double would round it to
       // 9223372036854775808.
       m->data.videoSources = {9223372036854775807};
       // False and zero are values, not absence: here bcast must appear as false, and psrc below
       // as 0.
       m->data.broadcast = false;
       m->data.dimensions = {{640, 360, 0, -1}};
       m->data.layout = 3;
       m->data.sources = {"a", ""};
       m->data.textOverlay = true;
       m->data.presenterSrc = 0;
       m->data.desktopstreamerSrc = -5;
       return m;
     },
     R"({"type":"source_update","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"c","asrc":[1,-2],)"
     R"("vsrc":[9223372036854775807],"bcast":false,"dims":[{"w":640,"h":360,"x":0,"y":-1}],"l":3,"src":["a",""],)"
     R"("tovl":true,"psrc":0,"dsrc":-5}})"},
    {"MemberlistPlatformPresentAndAbsent",
     [] {
       auto m = envelope<MsgMemberlist>();
       // Deliberately different from the three members added below: the count is written as given,
       // not derived from the list.
       m->data.count = 2;
       // The three states of a platform: nullopt drops the "p" key, an empty string writes "p":"",
       // and a value is written as it is.
       m->data.add = {{"a", std::nullopt}, {"b", ""}, {"c", "web"}};
       m->data.del = {"d"};
       m->data.media = {{"m1", "p1"}};
       return m;
     },
     R"({"type":"memberlist","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"","count":2,)"
     R"("add":[{"cid":"a"},{"cid":"b","p":""},{"cid":"c","p":"web"}],"del":["d"],"media":[{"mid":"m1","playid":"p1"}]}})"},
    {"ChatAndControlCharacters",
     [] {
       auto m = envelope<MsgChat>();
       m->data.content = std::string("\x01\t\b\f\x1f\x7f", 6);
       return m;
     },
     R"({"type":"chat","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"","cid":"","content":"\u0001\t\b\f\u001f)"
     "\x7f"
     R"(","id":"","ts":""}})"},
    {"Recording",
     [] {
       auto m = envelope<MsgRecording>();
       m->data.active = true;
       return m;
     },
     R"({"type":"recording","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"","active":true,"enabled":false}})"},
};

class WriteMsgTest : public ::testing::TestWithParam<WriteCase> {};

TEST_P(WriteMsgTest, WritesCompactJsonInFieldOrder) {
  auto msg = GetParam().make();
  auto text = writeMsg(*msg);
  // Fatal on purpose: the next line dereferences the result, which holds no text after a failure.
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, GetParam().json);
}

// Compares texts, not messages, so one test serves every type through the interface. A field lost
// or altered in reading shows up as a difference in the second text, including an optional false
// that came back as absent.
TEST_P(WriteMsgTest, ReadsBackWhatItWrote) {
  auto msg = GetParam().make();
  auto text = writeMsg(*msg);
  ASSERT_TRUE(text);
  auto back = readMsg(*text);
  ASSERT_TRUE(back) << back.error().detail;
  auto again = writeMsg(**back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

INSTANTIATE_TEST_SUITE_P(Messages, WriteMsgTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Each offending byte gets its own replacement, not each broken sequence: one for ff, one for c3
// with the "(" after it kept, three for ed a0 80 and two for e2 82, seven in all.
TEST(WriteMsg, WritesBytesThatAreNotUtf8AsReplacementCharacters) {
  MsgChat m;
  m.data.id = "\xff\xc3(\xed\xa0\x80\xe2\x82";  // stray byte, cut sequence, surrogate, truncated end
  auto text = writeMsg(m);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("id":"\ufffd\ufffd(\ufffd\ufffd\ufffd\ufffd\ufffd")"), std::string::npos) << *text;
  EXPECT_TRUE(readMsg(*text));
}

// ---- registry --------------------------------------------------------------

TEST(TarnMsgTypes, HoldsTheFifteenKindsInOrderAsEmptyMessages) {
  const std::vector<std::string> expected = {
      "call_start", "call_rejected", "call_accepted", "sdp_update",       "call_terminate",
      "call_terminated", "call_resume", "call_resumed", "chat",         "set_presenter",
      "desktopstreaming", "mute_video", "source_update", "memberlist", "recording"};
  // Must be fatal: the loop indexes the registry by the expected size and would run past the end
  // of a shorter one.
  ASSERT_EQ(tarnMsgTypes().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(tarnMsgTypes()[i].type, expected[i]);
    auto m = tarnMsgTypes()[i].make();
    // Ties the registry's key to the name the message reports about itself. If they differed, the
    // type written would not be the type looked up on reading.
    EXPECT_EQ(m->getType(), expected[i]);
    EXPECT_EQ(m->getFrom(), "");
    EXPECT_EQ(m->getTo(), "");
    EXPECT_EQ(m->getMsgID(), "");
  }
  // Type names are matched exactly, unlike JSON keys, which the reader also accepts in another
  // case.
  EXPECT_FALSE(lookupMsgType("hello"));
  EXPECT_FALSE(lookupMsgType("CALL_START"));
  EXPECT_FALSE(lookupMsgType(""));
  ASSERT_TRUE(lookupMsgType("memberlist"));
  // The factory's result is a temporary that owns the message, so the pointer is good only within
  // this statement.
  EXPECT_NE(dynamic_cast<MsgMemberlist*>((*lookupMsgType("memberlist"))().get()), nullptr);
}

TEST(MsgInterface, SettersReplaceEnvelopeFields) {
  MsgChat chat;
  MsgInterface& m = chat;
  m.setFrom("a");
  m.setTo("b");
  EXPECT_EQ(chat.from, "a");
  EXPECT_EQ(m.getFrom(), "a");
  EXPECT_EQ(m.getTo(), "b");
}

// ---- reading ---------------------------------------------------------------

template <typename M>
const M* as(const ReadResult& r) {
  // Gives null both for a failed read and for a message of another type, so callers assert on it
  // before use. The pointer is borrowed: the ReadResult keeps ownership.
  return r ? dynamic_cast<const M*>(r->get()) : nullptr;
}

struct ReadCase {
  const char* name;
  const char* text;
  // Either a failure kind with its detail...
  std::optional<ReadFailureKind> failure;
  // For EnvelopeUnreadable a substring of the detail, since part of it is the parser's wording.
  // For the other kinds the whole detail, so "" there demands an empty one. Failure rows must not
  // leave it null.
  const char* detailContains;
  // ...or a check of the decoded message.
  std::function<void(const ReadResult&)> check;
};

// The failure rows follow the order of decoding: envelope, type lookup, body. An absent or null
// type is no envelope failure; it reads as an empty name, which is not registered. Integer fields
// take only integer literals in int64 range: 1.0 is refused although it is whole, and so is
// 9223372036854775808, one above the maximum.
const ReadCase kReadCases[] = {
    {"NotJson", "hello", ReadFailureKind::EnvelopeUnreadable, "parse error", nullptr},
    {"Empty", "", ReadFailureKind::EnvelopeUnreadable, "parse error", nullptr},
    {"TrailingGarbage", R"({"type":"chat"} x)", ReadFailureKind::EnvelopeUnreadable, "parse error", nullptr},
    {"ArrayNotObject", R"([{"type":"chat"}])", ReadFailureKind::EnvelopeUnreadable, "array", nullptr},
    {"NullNotObject", "null", ReadFailureKind::EnvelopeUnreadable, "null", nullptr},
    {"EnvelopeKeyNotString", R"({"type":"chat","from":5})", ReadFailureKind::EnvelopeUnreadable,
     "\"from\"", nullptr},
    {"UnknownType", R"({"type":"hello"})", ReadFailureKind::TypeNotRegistered, "hello", nullptr},
    {"MissingType", R"({"from":"x"})", ReadFailureKind::TypeNotRegistered, "", nullptr},
    {"NullType", R"({"type":null})", ReadFailureKind::TypeNotRegistered, "", nullptr},
    {"TypeLookupIsExact", R"({"type":"CALL_START"})", ReadFailureKind::TypeNotRegistered, "CALL_START", nullptr},
    {"RejectCodeString", R"({"type":"call_rejected","data":{"reject_code":"403"}})",
     ReadFailureKind::BodyUnreadable, "", nullptr},
    {"RejectCodeFraction", R"({"type":"call_rejected","data":{"reject_code":1.5}})",
     ReadFailureKind::BodyUnreadable, "", nullptr},
    {"RejectCodeWholeFloat", R"({"type":"call_rejected","data":{"reject_code":1.0}})",
     ReadFailureKind::BodyUnreadable, "", nullptr},
    {"RejectCodeOutOfRange", R"({"type":"call_rejected","data":{"reject_code":9223372036854775808}})",
     ReadFailureKind::BodyUnreadable, "", nullptr},
    {"DataNotObject", R"({"type":"call_accepted","data":"x"})", ReadFailureKind::BodyUnreadable, "", nullptr},
    {"NestedRecordNotObject", R"({"type":"call_accepted","data":{"sdp":[]}})", ReadFailureKind::BodyUnreadable,
     "", nullptr},
    {"ListNotArray", R"({"type":"source_update","data":{"asrc":1}})", ReadFailureKind::BodyUnreadable, "",
     nullptr},
    {"ListItemWrongKind", R"({"type":"memberlist","data":{"del":["a",1]}})", ReadFailureKind::BodyUnreadable,
     "", nullptr},
    {"BoolAsNumber", R"({"type":"recording","data":{"active":1}})", ReadFailureKind::BodyUnreadable, "",
     nullptr},
    {"RejectCode403", R"({"type":"call_rejected","msg_id":"m","from":"srv","to":"me","data":{"reject_code":403}})",
     std::nullopt, nullptr,
     [](const ReadResult& r) {
       auto m = as<MsgCallRejected>(r);
       ASSERT_NE(m, nullptr);
       EXPECT_EQ(m->data.rejectCode, 403);
       EXPECT_EQ(m->getMsgID(), "m");
       EXPECT_EQ(m->getFrom(), "srv");
       EXPECT_EQ(m->getTo(), "me");
     }},
    {"NegativeInteger", R"({"type":"call_rejected","data":{"reject_code":-9223372036854775808}})", std::nullopt,
     nullptr,
     [](const ReadResult& r) {
       ASSERT_NE(as<MsgCallRejected>(r), nullptr);
       // The lowest int64 must still be accepted; with the out-of-range row it pins down both ends
       // of the range.
       EXPECT_EQ(as<MsgCallRejected>(r)->data.rejectCode, INT64_MIN);
     }},
    {"KeysMatchWithoutCase",
     R"({"TYPE":"call_accepted","Data":{"Call_ID":"c1","SDP":{"Type":"answer","sdp":"v=0"}},"extra":[1,{"a":2}]})",
     std::nullopt, nullptr,
     [](const ReadResult& r) {
       auto m = as<MsgCallAccepted>(r);
       ASSERT_NE(m, nullptr);
       // Keys match without regard to case at each level: envelope, data and nested record. The
       // unknown "extra" key is ignored, whatever its value holds.
       EXPECT_EQ(m->data.callID, "c1");
       // The extra parentheses keep the macro from splitting the braced initializer at its comma.
       EXPECT_EQ(m->data.sdp, (Sdp{"answer", "v=0"}));
     }},
    {"ExactKeyWinsOverCaseVariant", R"({"type":"chat","data":{"ID":"folded","id":"exact","Id":"later"}})",
     std::nullopt, nullptr,
     [](const ReadResult& r) {
       ASSERT_NE(as<MsgChat>(r), nullptr);
       // The exact key stands between two variants, so neither a first-wins nor a last-wins rule
       // could pass.
       EXPECT_EQ(as<MsgChat>(r)->data.id, "exact");
     }},
    {"CallAcceptedWithoutData", R"({"type":"call_accepted"})", std::nullopt, nullptr,
     [](const ReadResult& r) {
       auto m = as<MsgCallAccepted>(r);
       ASSERT_NE(m, nullptr);
       EXPECT_EQ(m->data, MsgCallAcceptedData{});
     }},
    {"NullDataAndNullFields", R"({"type":"call_accepted","msg_id":null,"data":null})", std::nullopt, nullptr,
     [](const ReadResult& r) {
       auto m = as<MsgCallAccepted>(r);
       ASSERT_NE(m, nullptr);
       EXPECT_EQ(m->data, MsgCallAcceptedData{});
       EXPECT_EQ(m->msgID, "");
     }},
    {"MemberPlatformAbsentNullEmpty",
     R"({"type":"memberlist","data":{"call_id":"c","count":3,"add":[{"cid":"a"},{"cid":"b","p":null},{"cid":"c","p":""},null],"del":null,"media":[{"mid":"m","playid":"p"}]}})",
     std::nullopt, nullptr,
     [](const ReadResult& r) {
       auto m = as<MsgMemberlist>(r);
       ASSERT_NE(m, nullptr);
       // The null entry counts: it becomes a default Member instead of being skipped, giving four.
       ASSERT_EQ(m->data.add.size(), 4u);
       EXPECT_FALSE(m->data.add[0].platform.has_value());
       // An explicit null reads like an absent key. Only a string, even an empty one, makes the
       // platform present.
       EXPECT_FALSE(m->data.add[1].platform.has_value());
       ASSERT_TRUE(m->data.add[2].platform.has_value());
       EXPECT_EQ(*m->data.add[2].platform, "");
       EXPECT_EQ(m->data.add[3], Member{});
       EXPECT_TRUE(m->data.del.empty());
       EXPECT_EQ(m->data.media, (std::vector<Media>{{"m", "p"}}));
       EXPECT_EQ(m->data.count, 3);
     }},
    {"SourceUpdateBroadcastFalseStaysPresent",
     R"({"type":"source_update","data":{"bcast":false,"tovl":null,"psrc":0,"dims":[{"w":1,"h":2,"x":3,"y":4}],"asrc":[1,null]}})",
     std::nullopt, nullptr,
     [](const ReadResult& r) {
       auto m = as<MsgSourceUpdate>(r);
       ASSERT_NE(m, nullptr);
       // Comparing with an optional checks presence and value together; an absent broadcast would
       // not equal false.
       EXPECT_EQ(m->data.broadcast, std::optional<bool>(false));
       EXPECT_FALSE(m->data.textOverlay.has_value());
       EXPECT_EQ(m->data.presenterSrc, std::optional<std::int64_t>(0));
       EXPECT_FALSE(m->data.desktopstreamerSrc.has_value());
       EXPECT_EQ(m->data.dimensions, (std::vector<Dimension>{{1, 2, 3, 4}}));
       // A null item becomes 0 and keeps its place, so later items would not shift.
       EXPECT_EQ(m->data.audioSources, (std::vector<std::int64_t>{1, 0}));
     }},
    {"SourceUpdateWithoutBroadcast", R"({"type":"source_update","data":{}})", std::nullopt, nullptr,
     [](const ReadResult& r) {
       ASSERT_NE(as<MsgSourceUpdate>(r), nullptr);
       EXPECT_FALSE(as<MsgSourceUpdate>(r)->data.broadcast.has_value());
     }},
    {"EscapesDecoded", R"({"type":"sdp_update","data":{"sdp":{"type":"offer","sdp":"a\r\n\u003cb\u003e"}}})",
     std::nullopt, nullptr,
     [](const ReadResult& r) {
       ASSERT_NE(as<MsgSdpUpdate>(r), nullptr);
       EXPECT_EQ(as<MsgSdpUpdate>(r)->data.sdp.sdp, "a\r\n<b>");
     }},
};

class ReadMsgTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadMsgTest, ReadsOrFailsAsExpected) {
  const auto& c = GetParam();
  auto r = readMsg(c.text);
  // A row without a failure must supply a check, because calling an empty std::function throws.
  if (c.failure) {
    ASSERT_FALSE(r) << "decoded a " << (*r)->getType();
    EXPECT_EQ(r.error().kind, *c.failure);
    if (*c.failure == ReadFailureKind::EnvelopeUnreadable)
      EXPECT_NE(r.error().detail.find(c.detailContains), std::string::npos) << r.error().detail;
    else
      EXPECT_EQ(r.error().detail, c.detailContains);
  } else {
    ASSERT_TRUE(r) << r.error().detail;
    c.check(r);
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, ReadMsgTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadMsg, RefusesDeepNestingBeforeParsing) {
  // The brackets balance and the text is well-formed JSON, so only its depth can be the ground for
  // refusal.
  std::string deep = R"({"type":"chat","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = readMsg(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadFailureKind::EnvelopeUnreadable);
  // Moderate nesting in an ignored key is fine; brackets inside strings do not count.
  std::string ok = R"({"type":"chat","x":)" + std::string(20, '[') + std::string(20, ']') + R"(,"y":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"["})";
  // The string in "y" also holds an escaped quote before its last bracket. A depth count that took
  // that quote for the end of the string would go wrong from there.
  EXPECT_TRUE(readMsg(ok)) << readMsg(ok).error().detail;
}

}  // namespace
}  // namespace tarnlink
