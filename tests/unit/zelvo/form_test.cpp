#include "zelvo/form.h"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

struct FormCase {
  const char* name;
  Form form;
  const char* want;
};
void PrintTo(const FormCase& c, std::ostream* os) { *os << c.name; }

class FormEncoding : public ::testing::TestWithParam<FormCase> {};

TEST_P(FormEncoding, EncodesAsThePlatformExpects) { EXPECT_EQ(encodeForm(GetParam().form), GetParam().want); }

INSTANTIATE_TEST_SUITE_P(
    Cases, FormEncoding,
    ::testing::Values(
        FormCase{"Empty", {}, ""},
        FormCase{"SortedKeysSpaceAsPlus", {{"user[name]", {"a b"}}, {"id", {"x"}}}, "id=x&user%5Bname%5D=a+b"},
        FormCase{"JoinWithUserID",
                 {{"id", {"r1"}}, {"user[name]", {"rtmp-test"}}, {"user[id]", {"u7"}}},
                 "id=r1&user%5Bid%5D=u7&user%5Bname%5D=rtmp-test"},
        FormCase{"EmptyValue", {{"name", {""}}}, "name="},
        FormCase{"RepeatedKeyKeepsListOrder", {{"k", {"2", "1"}}, {"a", {"z"}}}, "a=z&k=2&k=1"},
        FormCase{"KeyWithoutValuesIsLeftOut", {{"k", {}}, {"a", {"1"}}}, "a=1"},
        FormCase{"UnreservedStay", {{"k", {"AZaz09-_.~"}}}, "k=AZaz09-_.~"},
        FormCase{"OtherBytesUpperHex", {{"k", {"a+b/c?d&e=f%g\n"}}}, "k=a%2Bb%2Fc%3Fd%26e%3Df%25g%0A"},
        FormCase{"HighBytesSortAfterAscii", {{"\xC3\xA9", {"1"}}, {"z", {"2"}}}, "z=2&%C3%A9=1"},
        FormCase{"Utf8AndHighBytes", {{"n", {"\xC3\xA9\xFF"}}}, "n=%C3%A9%FF"},
        // Byte order, not locale order: upper case sorts before lower case.
        FormCase{"ByteOrderOfKeys", {{"b", {"1"}}, {"B", {"2"}}, {"a", {"3"}}, {"_", {"4"}}},
                 "B=2&_=4&a=3&b=1"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelvo
