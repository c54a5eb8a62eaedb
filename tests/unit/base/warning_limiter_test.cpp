#include "base/warning_limiter.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

struct Recording : base::Logger {
  std::vector<std::string> lines;
  void write(base::LogLevel l, std::string_view t) override {
    EXPECT_EQ(l, base::LogLevel::Warn);
    lines.emplace_back(t);
  }
};

constexpr const char* kUnknown = "Message-type %s not supported.";
constexpr const char* kNotJson = "Failed to unmarshal [%s].\n";

struct Limited {
  std::shared_ptr<Recording> log = std::make_shared<Recording>();
  base::WarningLimiter limiter{log};
  base::TimePoint t0 = base::Clock::now();
  base::TimePoint at(base::Clock::duration d) const { return t0 + d; }
};

std::string summary(const char* format, int count, int seconds) {
  return "Repeated warning \"" + std::string(format) + "\": " + std::to_string(count) + " more in " +
         std::to_string(seconds) + " s";
}
std::string notice(const char* format) {
  return "Repeated warning \"" + std::string(format) + "\": further ones are counted and summarised every 10 s";
}

TEST(WarningLimiter, WritesTheFirstFiveThenCountsAndFlushSaysHowMany) {
  Limited l;
  for (int i = 0; i < 1000; ++i) l.limiter.warnAt(l.at(i * 1ms), kUnknown, "t" + std::to_string(i));
  ASSERT_EQ(l.log->lines.size(), 6u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(l.log->lines[i], "Message-type t" + std::to_string(i) + " not supported.");
  EXPECT_EQ(l.log->lines[5], notice(kUnknown));
  l.limiter.flush(l.at(1500ms));
  ASSERT_EQ(l.log->lines.size(), 7u);
  EXPECT_EQ(l.log->lines[6], summary(kUnknown, 995, 1));  // 5 ms to 999 ms, rounded up
  l.limiter.flush(l.at(2s));  // nothing left to report
  EXPECT_EQ(l.log->lines.size(), 7u);
}

TEST(WarningLimiter, AFloodGetsOneSummaryPerPeriodAndEveryOccurrenceIsCounted) {
  Limited l;
  // 100 a second for 35 s: 3,500 occurrences.
  for (int i = 0; i < 3500; ++i) l.limiter.warnAt(l.at(i * 10ms), "Failed to unmarshal.");
  l.limiter.flush(l.at(35s));
  const auto& lines = l.log->lines;
  // Five, the notice, summaries at 10, 20 and 30 s from the sixth, the flush.
  ASSERT_EQ(lines.size(), 10u);
  EXPECT_EQ(lines[5], notice("Failed to unmarshal."));
  EXPECT_EQ(lines[6], summary("Failed to unmarshal.", 1001, 10));  // 0.05 s to 10.05 s, both ends
  EXPECT_EQ(lines[7], summary("Failed to unmarshal.", 1000, 10));
  EXPECT_EQ(lines[8], summary("Failed to unmarshal.", 1000, 10));
  EXPECT_EQ(lines[9], summary("Failed to unmarshal.", 494, 5));  // to the last, at 34.99 s
  EXPECT_EQ(1001 + 1000 + 1000 + 494, 3500 - 5);
}

TEST(WarningLimiter, AQuietPeriodEndsTheCountingAndStartsAFreshBurst) {
  Limited l;
  for (int i = 0; i < 8; ++i) l.limiter.warnAt(l.at(i * 100ms), kUnknown, "x");
  ASSERT_EQ(l.log->lines.size(), 6u);
  l.limiter.warnAt(l.at(12s), kUnknown, "after");
  ASSERT_EQ(l.log->lines.size(), 8u);
  EXPECT_EQ(l.log->lines[6], summary(kUnknown, 3, 1));  // the sixth to the eighth, 0.5 to 0.7 s
  EXPECT_EQ(l.log->lines[7], "Message-type after not supported.");
  l.limiter.flush(l.at(13s));
  EXPECT_EQ(l.log->lines.size(), 8u);
}

TEST(WarningLimiter, KindsAreLimitedApartAndQuotedOnOneLine) {
  Limited l;
  for (int i = 0; i < 50; ++i) l.limiter.warnAt(l.at(i * 1ms), kNotJson, "bad");
  l.limiter.warnAt(l.at(60ms), kUnknown, "other");  // another kind is not held back
  ASSERT_EQ(l.log->lines.size(), 7u);
  EXPECT_EQ(l.log->lines[5], notice("Failed to unmarshal [%s]."));
  EXPECT_EQ(l.log->lines[6], "Message-type other not supported.");
  l.limiter.flush(l.at(100ms));
  ASSERT_EQ(l.log->lines.size(), 8u);
  EXPECT_EQ(l.log->lines[7], summary("Failed to unmarshal [%s].", 45, 1));
}

TEST(WarningLimiter, TickWritesADueSummaryWithoutANewOccurrence) {
  Limited l;
  for (int i = 0; i < 20; ++i) l.limiter.warnAt(l.at(i * 1ms), kUnknown, "x");
  l.limiter.tick(l.at(9s));
  EXPECT_EQ(l.log->lines.size(), 6u);  // the period is not over
  l.limiter.tick(l.at(11s));
  ASSERT_EQ(l.log->lines.size(), 7u);
  EXPECT_EQ(l.log->lines[6], summary(kUnknown, 15, 11));
  l.limiter.tick(l.at(30s));
  EXPECT_EQ(l.log->lines.size(), 7u);
}

}  // namespace
