/*
 * Checks which endpoint URLs make sendsKeyInClear report true. Each row is parsed first and then
 * judged by scheme and host: https gives false for any host here, and http gives false only when
 * the host is the local machine.
 */
#include "zelvo/endpoint_safety.h"

#include <gtest/gtest.h>

namespace zelvo {
namespace {

struct SafetyCase {
  const char* name;
  const char* url;
  bool inClear;
};
void PrintTo(const SafetyCase& c, std::ostream* os) { *os << c.name; }

class KeyInClear : public ::testing::TestWithParam<SafetyCase> {};

// A URL that does not parse stops the test here, before the result is dereferenced.
TEST_P(KeyInClear, OnlyPlainHttpOffLoopback) {
  auto url = base::Url::parse(GetParam().url);
  ASSERT_TRUE(url) << url.error().message();
  EXPECT_EQ(sendsKeyInClear(*url), GetParam().inClear);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeyInClear,
                         ::testing::Values(SafetyCase{"Https", "https://api.zelvo.example", false},
                                           SafetyCase{"HttpsOnAnIP", "https://10.0.0.1:8443/api", false},
                                           SafetyCase{"HttpRemote", "http://api.zelvo.example", true},
                                           SafetyCase{"HttpPrivateIP", "http://10.77.0.1:8080", true},
                                           SafetyCase{"HttpLoopback", "http://127.0.0.1:8080", false},
                                           SafetyCase{"HttpLoopbackRange", "http://127.8.9.10", false},
                                           SafetyCase{"HttpShortLoopback", "http://127.1", false},
                                           SafetyCase{"HttpMappedLoopback", "http://[::ffff:127.0.0.1]", false},
                                           SafetyCase{"HttpLocalhost", "http://localhost:3000/api", false},
                                           SafetyCase{"HttpLocalhostUpper", "http://LOCALHOST", false},
                                           SafetyCase{"HttpIPv6Loopback", "http://[::1]:8080", false},
                                           SafetyCase{"HttpIPv6Remote", "http://[2001:db8::1]", true},
                                           SafetyCase{"HttpLookalike", "http://127.0.0.1.example.com", true},
                                           SafetyCase{"HttpLocalhostSuffix", "http://localhost.example", true}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace zelvo
