#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <thread>
#include <vector>

TEST(Log, LineFormat) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 0;
  t.tm_mday = 5;
  t.tm_hour = 7;
  t.tm_min = 3;
  t.tm_sec = 9;
  EXPECT_EQ(base::log::formatLine(t, "hello"), "2026/01/05 07:03:09 hello\n");
  EXPECT_EQ(base::log::formatLine(t, "ends\n"), "2026/01/05 07:03:09 ends\n");
  EXPECT_EQ(base::log::formatLine(t, ""), "2026/01/05 07:03:09 \n");
}

TEST(Log, OperandsJoinedByOneSpace) {
  testing::internal::CaptureStderr();
  base::log::println("RTMP server listening: ", "rtmp://0.0.0.0:1935");
  base::log::println("Failed to read packet:", base::Error("EOF"));
  base::log::println("count", 42);
  base::log::printf("Failed: %s", "Meeting has been shutdown.");
  std::string out = testing::internal::GetCapturedStderr();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::vector<std::string> texts;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it)
    texts.push_back((*it)[1]);
  ASSERT_EQ(texts.size(), 4u) << out;
  EXPECT_EQ(texts[0], "RTMP server listening:  rtmp://0.0.0.0:1935");
  EXPECT_EQ(texts[1], "Failed to read packet: EOF");
  EXPECT_EQ(texts[2], "count 42");
  EXPECT_EQ(texts[3], "Failed: Meeting has been shutdown.");
}

TEST(Log, LinesFromManyThreadsNeverMix) {
  testing::internal::CaptureStderr();
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i)
    ts.emplace_back([i] {
      for (int n = 0; n < 200; ++n) base::log::println("thread", i, std::string(100, 'a' + i));
    });
  for (auto& t : ts) t.join();
  std::string out = testing::internal::GetCapturedStderr();
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} thread (\d) ([a-h]{100})\n)");
  int lines = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), line), end; it != end; ++it) {
    ++lines;
    EXPECT_EQ((*it)[2].str(), std::string(100, 'a' + std::stoi((*it)[1])));
  }
  EXPECT_EQ(lines, 1600);
}

TEST(LogDeathTest, FatalWritesTheLineAndExitsWithStatusOne) {
  EXPECT_EXIT(base::log::fatalln("Failed to decode packet:", "invalid length"),
              testing::ExitedWithCode(1), "Failed to decode packet: invalid length");
}
