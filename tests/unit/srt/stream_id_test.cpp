#include "srt/stream_id.h"

#include <gtest/gtest.h>

#include <string>

TEST(StreamId, Forms) {
  struct Case {
    std::string text, key;
    bool publishes;
  };
  const Case cases[] = {
      {"KEY", "KEY", true},
      {"", "", true},
      {"#!::r=KEY,m=publish", "KEY", true},
      {"#!::m=publish,u=obs,r=KEY", "KEY", true},
      {"#!::r=KEY", "KEY", true},
      {"#!::r=KEY,m=request", "KEY", false},
      {"#!::m=bidirectional,r=KEY", "KEY", false},
      {"#!::u=someone,m=publish", "", true},
      {"#!::r=a=b,m=publish", "a=b", true},  // the first '=' ends the name
      {"#!::r,m=publish", "", true},         // a pair without '=' says nothing
      {"#!:r=KEY", "#!:r=KEY", true},         // not the keyed form: the whole text
      {"r=KEY,m=request", "r=KEY,m=request", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto id = srtserver::parseStreamId(c.text);
    EXPECT_EQ(id.key, c.key);
    EXPECT_EQ(id.publishes, c.publishes);
  }
}
