/*
 * Tests the JSON envelope of data channel messages, an object whose type member says what the
 * message is. A table runs decodeEnvelope over good and bad input, and a single test fixes the
 * exact bytes that encodeEnvelope writes.
 */
#include "sorrel/data_channel_envelope.h"

#include <gtest/gtest.h>

namespace sorrel {
namespace {

std::vector<std::uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

// The expected type is compared only if ok is true; for a failure the test asks just for a
// non-empty error text.
struct Case {
  const char* name;
  std::string message;
  bool ok;
  std::string type;
};

class EnvelopeTest : public ::testing::TestWithParam<Case> {};

TEST_P(EnvelopeTest, Decodes) {
  const Case& c = GetParam();
  auto got = decodeEnvelope(bytes(c.message));
  // The streamed text picks the type or the error depending on the result, so a failing check
  // shows what was actually decoded.
  ASSERT_EQ(got.has_value(), c.ok) << (got ? got->type : got.error().message());
  if (c.ok) {
    EXPECT_EQ(got->type, c.type);
  } else {
    EXPECT_FALSE(got.error().message().empty());
  }
}

// The key is matched without regard to case, but an exact "type" wins over "Type"; the value keeps
// its case. A missing or null type decodes to an empty string and is not an error. Empty input, an
// array or a number as the type is one.
INSTANTIATE_TEST_SUITE_P(Table, EnvelopeTest,
                         ::testing::Values(Case{"Ping", R"({"type":"ping"})", true, "ping"},
                                           Case{"ValueCaseKept", R"({"type":"PING"})", true, "PING"},
                                           Case{"OtherKeysIgnored", R"({"a":1,"type":"x","b":[1]})", true, "x"},
                                           Case{"KeyInOtherCase", R"({"TYPE":"ping"})", true, "ping"},
                                           Case{"ExactKeyWins", R"({"Type":"a","type":"b"})", true, "b"},
                                           Case{"NoType", R"({"a":1})", true, ""},
                                           Case{"NullType", R"({"type":null})", true, ""},
                                           Case{"NotJson", "not json", false, ""},
                                           Case{"Empty", "", false, ""},
                                           Case{"Array", "[1,2]", false, ""},
                                           Case{"NumberType", R"({"type":5})", false, ""}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Envelope, EncodesPong) {
  EXPECT_EQ(encodeEnvelope({"pong"}), bytes(R"({"type":"pong"})"));
}

}  // namespace
}  // namespace sorrel
