/*
 * Runs the shared AMF case tables through the decoders and the AMF0 encoder. The AMF0 and AMF3
 * cases are decoded and judged by expectCase, and the AMF0 cases marked canonical are also encoded
 * and must give back their bytes. Two tests outside the tables cover text too long for a short
 * string and the limit on the number of values.
 */
#include <gtest/gtest.h>

#include "cases/amf_cases.h"
#include "rtmp/amf0.h"
#include "rtmp/amf3.h"

namespace rtmp::testing {
namespace {

void expectCase(const AmfCase& c, const base::Result<std::vector<AmfValue>>& got) {
  if (c.error.empty()) {
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.values);
  } else {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), c.error);
  }
}

class Amf0CaseTest : public ::testing::TestWithParam<AmfCase> {};
TEST_P(Amf0CaseTest, Decodes) { expectCase(GetParam(), decodeAmf0(GetParam().bytes)); }
INSTANTIATE_TEST_SUITE_P(Table, Amf0CaseTest, ::testing::ValuesIn(amf0Cases()),
                         [](const auto& info) { return info.param.name; });

class CanonicalAmf0CaseTest : public ::testing::TestWithParam<AmfCase> {};
TEST_P(CanonicalAmf0CaseTest, EncodesToTheSameBytes) { EXPECT_EQ(encodeAmf0(GetParam().values), GetParam().bytes); }
// AMF0 can write some values in more than one way, but the encoder yields one form, so only cases
// marked canonical are compared in this direction.
std::vector<AmfCase> canonicalAmf0Cases() {
  std::vector<AmfCase> out;
  for (auto& c : amf0Cases())
    if (c.canonical) out.push_back(c);
  return out;
}
INSTANTIATE_TEST_SUITE_P(Table, CanonicalAmf0CaseTest, ::testing::ValuesIn(canonicalAmf0Cases()),
                         [](const auto& info) { return info.param.name; });

class Amf3CaseTest : public ::testing::TestWithParam<AmfCase> {};
TEST_P(Amf3CaseTest, Decodes) { expectCase(GetParam(), decodeAmf3(GetParam().bytes)); }
INSTANTIATE_TEST_SUITE_P(Table, Amf3CaseTest, ::testing::ValuesIn(amf3Cases()),
                         [](const auto& info) { return info.param.name; });

TEST(Amf0, LongTextEncodesAsLongString) {
  // 70000 exceeds 65535, the most a 16-bit length can hold. The long form has a marker byte and a
  // 32-bit length, 5 bytes before the text.
  std::string s(70000, 'x');
  auto bytes = encodeAmf0(std::vector{AmfValue::str(s)});
  ASSERT_EQ(bytes.size(), 5 + s.size());
  EXPECT_EQ(bytes[0], 0x0C);
  auto back = decodeAmf0(bytes);
  ASSERT_TRUE(back);
  EXPECT_EQ((*back)[0].text, s);
}

TEST(Amf0, ManyTinyValuesStopAtTheBudget) {
  // 0x05 is a complete null value in one byte, so this makes exactly one value more than allowed.
  Bytes nulls(kMaxAmfValues + 1, 0x05);
  auto got = decodeAmf0(nulls);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "AmfTooManyValues");
}

}  // namespace
}  // namespace rtmp::testing
