/*
 * Checks how messages become JSON and how JSON becomes messages, mostly through two tables run as
 * parameterised tests. A write case builds a message and gives its exact text, and the same table
 * feeds a round trip in which that text is read, written again and must not change. A read case
 * pairs a text with either an expected failure or a function that inspects the decoded message.
 * Smaller tests cover the list of message types that reading depends on, the envelope setters,
 * invalid UTF-8 and deep nesting.
 */
#include "tarnlink/tarn_messages.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>

namespace tarnlink {
namespace {

// ---- writing ---------------------------------------------------------------

struct WriteCase {
  // Becomes part of the test's name, so it may hold only letters and digits and must be unique
  // within its table.
  const char* name;
  // A factory and not a message, because two tests use each row and each needs a fresh object.
  std::function<std::unique_ptr<MsgInterface>()> make;
  const char* json;
};

// Returns the concrete type so that the caller can fill in Data. MsgID stays empty, which is why
// the expected texts have "msg_id":"".
template <typename M>
std::unique_ptr<M> envelope(const char* from = "client-1", const char* to = "conf-9") {
  auto m = std::make_unique<M>();
  m->From = from;
  m->To = to;
  return m;
}

const WriteCase kWriteCases[] = {
    {"CallStartWithSdpEscapes",
     [] {
       auto m = envelope<MsgCallStart>();
       m->Data.Sdp = {"offer", "v=0\r\na=x:<1>&\"q\"\\\r\n"};
       // The first two byte groups are U+2028 and U+2029 and are written as escapes. The third,
       // \xc3\xa9, stays as its two raw bytes, so the expected text leaves the raw literal for it.
       m->Data.DisplayName = "Feed \xe2\x80\xa8 \xe2\x80\xa9 \xc3\xa9";
       return m;
     },
     R"({"type":"call_start","msg_id":"","from":"client-1","to":"conf-9","data":{"sdp":{"type":"offer",)"
     R"("sdp":"v=0\r\na=x:\u003c1\u003e\u0026\"q\"\\\r\n"},"display_name":"Feed \u2028 \u2029 )"
     "\xc3\xa9"
     R"("}})"},
    {"SdpUpdate",
     [] {
       auto m = envelope<MsgSdpUpdate>();
       m->Data.CallID = "call-7";
       m->Data.Sdp = {"answer", "v=0"};
       return m;
     },
     R"({"type":"sdp_update","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"call-7","sdp":{"type":"answer","sdp":"v=0"}}})"},
    {"CallTerminateAlwaysHasTermCode",
     [] {
       // Only the call id is set. The code still appears as 0, since plain fields are written even
       // at their default value.
       auto m = envelope<MsgCallTerminate>();
       m->Data.CallID = "call-7";
       return m;
     },
     R"({"type":"call_terminate","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"call-7","term_code":0}})"},
    {"MuteVideoAlwaysHasEmptyCid",
     [] {
       auto m = envelope<MsgMuteVideo>();
       m->Data.CallID = "call-7";
       m->Data.On = true;
       return m;
     },
     R"({"type":"mute_video","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"call-7","on":true,"cid":""}})"},
    {"EmptyEnvelopeIsWrittenAsEmptyStrings", [] { return envelope<MsgCallRejected>("", ""); },
     R"({"type":"call_rejected","msg_id":"","from":"","to":"","data":{"reject_code":0}})"},
    {"CallResumeHasSdpBeforeCallId",
     [] {
       // The sdp is not set here, yet it is written in full with empty strings and comes before
       // the call id.
       auto m = envelope<MsgCallResume>();
       m->Data.CallID = "c";
       return m;
     },
     R"({"type":"call_resume","msg_id":"","from":"client-1","to":"conf-9","data":{"sdp":{"type":"","sdp":""},"call_id":"c"}})"},
    {"SourceUpdateOptionalsAbsent",
     [] {
       // The four optional fields bcast, tovl, psrc and dsrc are left out entirely when unset.
       // Empty lists and the zero layout are still written, as [] and 0.
       auto m = envelope<MsgSourceUpdate>();
       m->Data.CallID = "c";
       return m;
     },
     R"({"type":"source_update","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"c","asrc":[],"vsrc":[],"dims":[],"l":0,"src":[]}})"},
    {"SourceUpdateOptionalsPresentFalseAndZero",
     [] {
       auto m = envelope<MsgSourceUpdate>();
       m->Data.CallID = "c";
       m->Data.AudioSources = {1, -2};
       // The largest 64-bit signed value. It has to be written as an integer, because a double
       // would round it up to 9223372036854775808.
       m->Data.VideoSources = {9223372036854775807};
       // False is a value that was set, so the key is written, unlike in the case above. The same
       // goes for the 0 in PresenterSrc.
       m->Data.Broadcast = false;
       m->Data.Dimensions = {{640, 360, 0, -1}};
       m->Data.Layout = 3;
       m->Data.Sources = {"a", ""};
       m->Data.TextOverlay = true;
       m->Data.PresenterSrc = 0;
       m->Data.DesktopstreamerSrc = -5;
       return m;
     },
     R"({"type":"source_update","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"c","asrc":[1,-2],)"
     R"("vsrc":[9223372036854775807],"bcast":false,"dims":[{"w":640,"h":360,"x":0,"y":-1}],"l":3,"src":["a",""],)"
     R"("tovl":true,"psrc":0,"dsrc":-5}})"},
    {"MemberlistPlatformPresentAndAbsent",
     [] {
       auto m = envelope<MsgMemberlist>();
       m->Data.Count = 2;
       // The three states of the platform: no value leaves out "p", an empty string writes "p":""
       // and "web" is written as it is.
       m->Data.Add = {{"a", std::nullopt}, {"b", ""}, {"c", "web"}};
       m->Data.Del = {"d"};
       m->Data.Media = {{"m1", "p1"}};
       return m;
     },
     R"({"type":"memberlist","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"","count":2,)"
     R"("add":[{"cid":"a"},{"cid":"b","p":""},{"cid":"c","p":"web"}],"del":["d"],"media":[{"mid":"m1","playid":"p1"}]}})"},
    {"ChatAndControlCharacters",
     [] {
       auto m = envelope<MsgChat>();
       m->Data.Content = std::string("\x01\t\b\f\x1f\x7f", 6);
       return m;
     },
     R"({"type":"chat","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"","cid":"","content":"\u0001\t\b\f\u001f)"
     "\x7f"
     R"(","id":"","ts":""}})"},
    {"Recording",
     [] {
       auto m = envelope<MsgRecording>();
       // The other flag is left alone and must still be written as false.
       m->Data.Active = true;
       return m;
     },
     R"({"type":"recording","msg_id":"","from":"client-1","to":"conf-9","data":{"call_id":"","active":true,"enabled":false}})"},
};

class WriteMsgTest : public ::testing::TestWithParam<WriteCase> {};

// Compares the whole text, so a change in key order or spacing fails just like a wrong value.
TEST_P(WriteMsgTest, WritesCompactJsonInFieldOrder) {
  auto msg = GetParam().make();
  auto text = WriteMsg(*msg);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, GetParam().json);
}

// Compares texts and not messages, which works for each type without knowing it. A field lost in
// reading shows up as a difference in the second text.
TEST_P(WriteMsgTest, ReadsBackWhatItWrote) {
  auto msg = GetParam().make();
  auto text = WriteMsg(*msg);
  ASSERT_TRUE(text);
  auto back = ReadMsg(*text);
  ASSERT_TRUE(back) << back.error().detail;
  auto again = WriteMsg(**back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *text);
}

// The same rows run through both tests above, so a new row is checked for writing and for reading
// back.
INSTANTIATE_TEST_SUITE_P(Messages, WriteMsgTest, ::testing::ValuesIn(kWriteCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(WriteMsg, WritesBytesThatAreNotUtf8AsReplacementCharacters) {
  MsgChat m;
  // Each bad byte becomes one replacement character: \xff and \xc3 give two, the bracket is kept,
  // the three surrogate bytes give three and the cut end gives two. That makes two before the
  // bracket and five after it.
  m.Data.ID = "\xff\xc3(\xed\xa0\x80\xe2\x82";  // stray byte, cut sequence, surrogate, truncated end
  auto text = WriteMsg(m);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find(R"("id":"\ufffd\ufffd(\ufffd\ufffd\ufffd\ufffd\ufffd")"), std::string::npos) << *text;
  // Whatever bytes went in, the text that comes out must be readable again.
  EXPECT_TRUE(ReadMsg(*text));
}

// ---- registry --------------------------------------------------------------

TEST(TarnMsgTypes, HoldsTheFifteenKindsInOrderAsEmptyMessages) {
  // Compared by position, so a new type has to be added at the same place here and in the
  // registry.
  const std::vector<std::string> expected = {
      "call_start", "call_rejected", "call_accepted", "sdp_update",       "call_terminate",
      "call_terminated", "call_resume", "call_resumed", "chat",         "set_presenter",
      "desktopstreaming", "mute_video", "source_update", "memberlist", "recording"};
  ASSERT_EQ(TarnMsgTypes().size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(TarnMsgTypes()[i].type, expected[i]);
    auto m = TarnMsgTypes()[i].make();
    // The registry's key and the type the new message reports are separate values. If they
    // differed, a message would be written under a name that reads back as something else.
    EXPECT_EQ(m->GetType(), expected[i]);
    EXPECT_EQ(m->GetFrom(), "");
    EXPECT_EQ(m->GetTo(), "");
    EXPECT_EQ(m->GetMsgID(), "");
  }
  // The lookup matches the whole name with exact case, so an unknown, upper-case or empty name
  // finds nothing.
  EXPECT_FALSE(LookupMsgType("hello"));
  EXPECT_FALSE(LookupMsgType("CALL_START"));
  EXPECT_FALSE(LookupMsgType(""));
  ASSERT_TRUE(LookupMsgType("memberlist"));
  // The lookup returns a maker. The message it makes lives until the end of this statement, so the
  // pointer is only compared here and not kept.
  EXPECT_NE(dynamic_cast<MsgMemberlist*>((*LookupMsgType("memberlist"))().get()), nullptr);
}

TEST(MsgInterface, SettersReplaceEnvelopeFields) {
  MsgChat chat;
  // The setters are called through the base type but have to change the fields of the concrete
  // message.
  MsgInterface& m = chat;
  m.SetFrom("a");
  m.SetTo("b");
  EXPECT_EQ(chat.From, "a");
  EXPECT_EQ(m.GetFrom(), "a");
  EXPECT_EQ(m.GetTo(), "b");
}

// ---- reading ---------------------------------------------------------------

template <typename M>
const M* as(const ReadResult& r) {
  // Null both when reading failed and when the message is of another type. The pointer belongs to
  // r and must not be used after it.
  return r ? dynamic_cast<const M*>(r->get()) : nullptr;
}

// A row without a failure must have a check, because the test calls it unconditionally.
struct ReadCase {
  const char* name;
  const char* text;
  // Either a failure kind with its detail...
  std::optional<ReadFailureKind> failure;
  // For an unreadable envelope this is a part of the detail; for the other kinds it is the whole
  // detail. An empty string there means that the detail must be empty.
  const char* detailContains;
  // ...or a check of the decoded message.
  std::function<void(const ReadResult&)> check;
};

// The rows go from envelope failures through unknown types and unreadable bodies to successful
// reads. A missing or null type counts as the empty name, so it fails as not registered and not as
// unreadable. Numbers are strict: "403", 1.5 and even 1.0 are refused for an integer, and so is
// 9223372036854775808, one above the 64-bit maximum. A 1 is not accepted as a bool either.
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
       EXPECT_EQ(m->Data.RejectCode, 403);
       EXPECT_EQ(m->GetMsgID(), "m");
       EXPECT_EQ(m->GetFrom(), "srv");
       EXPECT_EQ(m->GetTo(), "me");
     }},
    {"NegativeInteger", R"({"type":"call_rejected","data":{"reject_code":-9223372036854775808}})", std::nullopt,
     nullptr,
     [](const ReadResult& r) {
       ASSERT_NE(as<MsgCallRejected>(r), nullptr);
       // The lowest 64-bit value is still accepted, so the range is used in full at this end.
       EXPECT_EQ(as<MsgCallRejected>(r)->Data.RejectCode, INT64_MIN);
     }},
    {"KeysMatchWithoutCase",
     R"({"TYPE":"call_accepted","Data":{"Call_ID":"c1","SDP":{"Type":"answer","sdp":"v=0"}},"extra":[1,{"a":2}]})",
     std::nullopt, nullptr,
     [](const ReadResult& r) {
       // Upper and mixed case keys are matched at each level, from TYPE down to the Type inside
       // SDP. The unknown key "extra" is skipped along with its nested content.
       auto m = as<MsgCallAccepted>(r);
       ASSERT_NE(m, nullptr);
       EXPECT_EQ(m->Data.CallID, "c1");
       EXPECT_EQ(m->Data.Sdp, (Sdp{"answer", "v=0"}));
     }},
    {"ExactKeyWinsOverCaseVariant", R"({"type":"chat","data":{"ID":"folded","id":"exact","Id":"later"}})",
     std::nullopt, nullptr,
     [](const ReadResult& r) {
       ASSERT_NE(as<MsgChat>(r), nullptr);
       // One variant stands before the exact key and one after it, so neither order lets a variant
       // replace the exact match.
       EXPECT_EQ(as<MsgChat>(r)->Data.ID, "exact");
     }},
    {"CallAcceptedWithoutData", R"({"type":"call_accepted"})", std::nullopt, nullptr,
     [](const ReadResult& r) {
       auto m = as<MsgCallAccepted>(r);
       ASSERT_NE(m, nullptr);
       // Without data the body keeps its default values, and the read still succeeds.
       EXPECT_EQ(m->Data, MsgCallAcceptedData{});
     }},
    {"NullDataAndNullFields", R"({"type":"call_accepted","msg_id":null,"data":null})", std::nullopt, nullptr,
     [](const ReadResult& r) {
       auto m = as<MsgCallAccepted>(r);
       ASSERT_NE(m, nullptr);
       // A null body counts as a missing one, and a null msg_id leaves the empty string.
       EXPECT_EQ(m->Data, MsgCallAcceptedData{});
       EXPECT_EQ(m->MsgID, "");
     }},
    {"MemberPlatformAbsentNullEmpty",
     R"({"type":"memberlist","data":{"call_id":"c","count":3,"add":[{"cid":"a"},{"cid":"b","p":null},{"cid":"c","p":""},null],"del":null,"media":[{"mid":"m","playid":"p"}]}})",
     std::nullopt, nullptr,
     [](const ReadResult& r) {
       auto m = as<MsgMemberlist>(r);
       ASSERT_NE(m, nullptr);
       // The null item in the list still makes an entry, so there are four members although count
       // says 3. The count is taken as sent and not compared with the list.
       ASSERT_EQ(m->Data.Add.size(), 4u);
       // Absent and null both mean no platform, while an empty string is a value of its own.
       EXPECT_FALSE(m->Data.Add[0].Platform.has_value());
       EXPECT_FALSE(m->Data.Add[1].Platform.has_value());
       ASSERT_TRUE(m->Data.Add[2].Platform.has_value());
       EXPECT_EQ(*m->Data.Add[2].Platform, "");
       // The null item became a member with default values.
       EXPECT_EQ(m->Data.Add[3], Member{});
       EXPECT_TRUE(m->Data.Del.empty());
       EXPECT_EQ(m->Data.Media, (std::vector<Media>{{"m", "p"}}));
       EXPECT_EQ(m->Data.Count, 3);
     }},
    {"SourceUpdateBroadcastFalseStaysPresent",
     R"({"type":"source_update","data":{"bcast":false,"tovl":null,"psrc":0,"dims":[{"w":1,"h":2,"x":3,"y":4}],"asrc":[1,null]}})",
     std::nullopt, nullptr,
     [](const ReadResult& r) {
       auto m = as<MsgSourceUpdate>(r);
       ASSERT_NE(m, nullptr);
       // False must not be confused with absent: the optional holds a value, and that value is
       // false.
       EXPECT_EQ(m->Data.Broadcast, std::optional<bool>(false));
       // Sent as null, which for an optional field is the same as not sending it.
       EXPECT_FALSE(m->Data.TextOverlay.has_value());
       EXPECT_EQ(m->Data.PresenterSrc, std::optional<std::int64_t>(0));
       EXPECT_FALSE(m->Data.DesktopstreamerSrc.has_value());
       EXPECT_EQ(m->Data.Dimensions, (std::vector<Dimension>{{1, 2, 3, 4}}));
       // A null inside a list of numbers becomes 0 and keeps its place, so the list still has two
       // items.
       EXPECT_EQ(m->Data.AudioSources, (std::vector<std::int64_t>{1, 0}));
     }},
    {"SourceUpdateWithoutBroadcast", R"({"type":"source_update","data":{}})", std::nullopt, nullptr,
     [](const ReadResult& r) {
       ASSERT_NE(as<MsgSourceUpdate>(r), nullptr);
       EXPECT_FALSE(as<MsgSourceUpdate>(r)->Data.Broadcast.has_value());
     }},
    {"EscapesDecoded", R"({"type":"sdp_update","data":{"sdp":{"type":"offer","sdp":"a\r\n\u003cb\u003e"}}})",
     std::nullopt, nullptr,
     [](const ReadResult& r) {
       ASSERT_NE(as<MsgSdpUpdate>(r), nullptr);
       EXPECT_EQ(as<MsgSdpUpdate>(r)->Data.Sdp.Sdp, "a\r\n<b>");
     }},
};

class ReadMsgTest : public ::testing::TestWithParam<ReadCase> {};

TEST_P(ReadMsgTest, ReadsOrFailsAsExpected) {
  const auto& c = GetParam();
  auto r = ReadMsg(c.text);
  if (c.failure) {
    ASSERT_FALSE(r) << "decoded a " << (*r)->GetType();
    EXPECT_EQ(r.error().kind, *c.failure);
    // The detail of an unreadable envelope is only searched for a fragment, so the rest of its
    // wording may change. The other kinds have a fixed detail, compared in full.
    if (*c.failure == ReadFailureKind::EnvelopeUnreadable)
      EXPECT_NE(r.error().detail.find(c.detailContains), std::string::npos) << r.error().detail;
    else
      EXPECT_EQ(r.error().detail, c.detailContains);
  } else {
    // Stops here on a failed read, so the row's check gets a decoded message.
    ASSERT_TRUE(r) << r.error().detail;
    c.check(r);
  }
}

INSTANTIATE_TEST_SUITE_P(Messages, ReadMsgTest, ::testing::ValuesIn(kReadCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ReadMsg, RefusesDeepNestingBeforeParsing) {
  // The brackets balance, so the text is valid JSON and only its depth of 100,000 arrays can be
  // the reason for refusing it.
  std::string deep = R"({"type":"chat","x":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  auto r = ReadMsg(deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ReadFailureKind::EnvelopeUnreadable);
  // Moderate nesting in an ignored key is fine; brackets inside strings do not count.
  std::string ok = R"({"type":"chat","x":)" + std::string(20, '[') + std::string(20, ']') + R"(,"y":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[\"["})";
  // The arrays here are 20 deep inside one object. The string holds an escaped quote followed by
  // one more bracket: a scan that took that quote for the end of the string would count brackets
  // wrongly from there on.
  EXPECT_TRUE(ReadMsg(ok)) << ReadMsg(ok).error().detail;
}

}  // namespace
}  // namespace tarnlink
