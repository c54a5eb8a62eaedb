#include "base/logger.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
struct Recording : base::Logger {
  std::vector<std::pair<base::LogLevel, std::string>> lines;
  void write(base::LogLevel l, std::string_view t) override { lines.emplace_back(l, std::string(t)); }
};
}  // namespace

TEST(Logger, FormatsPrintfStyleAtEachLevel) {
  Recording r;
  r.warn("Failed to connect to %s [%s]. Retrying.", "ws://x", "refused");
  r.info("Channel closed. Stopping dispatch");
  r.error("Call rejected: %d", 403);
  r.debug("100%% done");
  ASSERT_EQ(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[0].second, "Failed to connect to ws://x [refused]. Retrying.");
  EXPECT_EQ(r.lines[0].first, base::LogLevel::Warn);
  EXPECT_EQ(r.lines[1].second, "Channel closed. Stopping dispatch");
  EXPECT_EQ(r.lines[2].second, "Call rejected: 403");
  EXPECT_EQ(r.lines[3].second, "100% done");
}
