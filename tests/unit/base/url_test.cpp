#include "base/url.h"

#include <gtest/gtest.h>

TEST(Url, PartsOfAParsedUrl) {
  auto u = base::Url::parse("rtmp://0.0.0.0:1935/live");
  ASSERT_TRUE(u) << u.error().message();
  EXPECT_EQ(u->scheme(), "rtmp");
  EXPECT_EQ(u->host(), "0.0.0.0");
  EXPECT_EQ(u->port(), "1935");
  EXPECT_EQ(u->path(), "/live");

  auto v6 = base::Url::parse("rtmp://[::1]:1936");
  ASSERT_TRUE(v6);
  EXPECT_EQ(v6->host(), "[::1]");
  EXPECT_EQ(v6->port(), "1936");

  auto noPort = base::Url::parse("rtmps://example.com");
  ASSERT_TRUE(noPort);
  EXPECT_EQ(noPort->port(), "");
}

TEST(Url, RejectsTextThatIsNotAUrl) {
  EXPECT_FALSE(base::Url::parse("not a url"));
  EXPECT_FALSE(base::Url::parse(""));
  EXPECT_FALSE(base::Url::parse("http://exa mple.com/"));
}

struct ResolveCase {
  const char* base;
  const char* ref;
  const char* want;
};

class UrlResolve : public testing::TestWithParam<ResolveCase> {};

TEST_P(UrlResolve, FollowsReferenceResolution) {
  auto b = base::Url::parse(GetParam().base);
  ASSERT_TRUE(b);
  auto r = b->resolve(GetParam().ref);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text(), GetParam().want);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UrlResolve,
    testing::Values(
        // A base path such as /api is replaced, along with the base's query.
        ResolveCase{"https://api.example.com:8443/api?x=1", "/rooms", "https://api.example.com:8443/rooms"},
        ResolveCase{"http://127.0.0.1:9000", "/rooms/ak1", "http://127.0.0.1:9000/rooms/ak1"},
        // "?" and "#" in the path keep their URL meaning.
        ResolveCase{"https://h.example", "/guests/abc?x=1", "https://h.example/guests/abc?x=1"},
        ResolveCase{"https://h.example", "/guests/abc#frag", "https://h.example/guests/abc#frag"},
        ResolveCase{"https://h.example/a/b", "c", "https://h.example/a/c"}));

TEST(Url, RedactedTextMasksThePasswordOnly) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"http://user:secret@host:8080/api?x=1", "http://user:***@host:8080/api?x=1"},
      {"https://user:se:cr@et@host/", "https://user:***@host/"},
      {"wss://user@host/tarn", "wss://user@host/tarn"},
      {"http://host/path@with-at", "http://host/path@with-at"},
      {"rtmp://a:b@127.0.0.1:1935", "rtmp://a:***@127.0.0.1:1935"},
      {"http://host/?q=user:pw@x", "http://host/?q=user:pw@x"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) EXPECT_EQ(base::redactedUrl(c.in), c.out) << c.in;
}
