#include "ingest/stream_key.h"

#include <gtest/gtest.h>

#include "ingest/rtmp_ingest.h"

namespace {

TEST(StreamKey, EmptyKeyAcceptsEveryName) {
  ingest::StreamKey none("");
  EXPECT_FALSE(none.required());
  for (const char* name : {"", "key", "anything at all"}) EXPECT_TRUE(none.accepts(name)) << name;
}

TEST(StreamKey, OnlyTheExactNameIsAccepted) {
  ingest::StreamKey key("s3cret-Key");
  EXPECT_TRUE(key.required());
  EXPECT_TRUE(key.accepts("s3cret-Key"));
  for (const char* name : {"", "s3cret-key", "s3cret-Key ", "s3cret-Ke", "s3cret-Key?x=1", "x3cret-Key",
                           "s3cret-Key\n"})
    EXPECT_FALSE(key.accepts(name)) << '"' << name << '"';
  // A name with a NUL inside is not cut short there.
  EXPECT_FALSE(key.accepts(std::string_view("s3cret-Key\0tail", 15)));
}

TEST(ListenAddress, LoopbackOnlyAddresses) {
  struct Case {
    const char* addr;
    bool loopback;
  } cases[] = {
      {"rtmp://127.0.0.1:1935", true},  {"rtmp://127.8.9.1", true},      {"rtmp://localhost:1935", true},
      {"rtmp://[::1]:1935", true},      {"rtmp://[::ffff:127.0.0.1]:1", true},
      {"rtmp://0.0.0.0:1935", false},   {"rtmp://[::]:1935", false},     {"rtmp://10.77.0.1:1935", false},
      {"rtmp://example.org:1935", false}, {"::not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ingest::listensOnLoopbackOnly(c.addr), c.loopback) << c.addr;
}

}  // namespace
