/*
 * Checks which names a stream key accepts: with an empty key every name tried passes, otherwise
 * only an exact match does.
 */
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
  // Apart from the empty name, each is a near miss: changed case, a lost last character, another
  // first character, or something appended.
  for (const char* name : {"", "s3cret-key", "s3cret-Key ", "s3cret-Ke", "s3cret-Key?x=1", "x3cret-Key",
                           "s3cret-Key\n"})
    EXPECT_FALSE(key.accepts(name)) << '"' << name << '"';
  // A name with a NUL inside is not cut short there.
  EXPECT_FALSE(key.accepts(std::string_view("s3cret-Key\0tail", 15)));
}

}  // namespace
