#include "sorrel/stdout_logger.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace sorrel {
namespace {

// Points standard output at a temporary file while alive.
class CapturedStdout {
 public:
  CapturedStdout() : file_(std::tmpfile()), saved_(::dup(STDOUT_FILENO)) {
    // Text still buffered from before the capture would otherwise be flushed into the file and
    // spoil the comparison.
    std::fflush(stdout);
    ::dup2(::fileno(file_), STDOUT_FILENO);
  }
  ~CapturedStdout() {
    restore();
    std::fclose(file_);
  }
  std::string text() {
    restore();
    std::string out;
    // The redirected descriptor shares its offset with file_, so after the logging it stands at
    // the end of the text.
    std::rewind(file_);
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, file_)) > 0;) out.append(buf, n);
    return out;
  }

 private:
  void restore() {
    // Both text() and the destructor come here; -1 marks the work as done, so the second call does
    // not close a descriptor twice.
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    saved_ = -1;
  }
  std::FILE* file_;
  int saved_;
};

TEST(StdoutLogger, FramesEveryLevel) {
  CapturedStdout out;
  StdoutLogger logger;
  logger.debug("d %d", 1);
  logger.error("e %s", "x");
  logger.info("i");
  logger.trace("t");
  logger.warn("w %s", std::string("y"));
  EXPECT_EQ(out.text(), "SORREL [DEBUG] d 1\nSORREL [ERROR] e x\nSORREL [INFO] i\nSORREL [TRACE] t\nSORREL [WARN] w y\n");
}

TEST(StdoutLogger, TextEndingInLineFeedIsFollowedByAnEmptyLine) {
  CapturedStdout out;
  StdoutLogger logger;
  logger.info("ICE Connection State has changed: %s\n", "connected");
  EXPECT_EQ(out.text(), "SORREL [INFO] ICE Connection State has changed: connected\n\n");
}

TEST(StdoutLogger, FormatWithoutArgumentsIsStillAFormat) {
  CapturedStdout out;
  StdoutLogger logger;
  logger.warn("100%% done");
  EXPECT_EQ(out.text(), "SORREL [WARN] 100% done\n");
}

TEST(StdoutLogger, LinesFromSeveralThreadsDoNotMix) {
  CapturedStdout out;
  StdoutLogger logger;
  const std::string payload(3000, 'x');
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < kLines; ++i) logger.info("%d %s", t, payload);
      });
    }
  }
  const std::string text = out.text();
  int lines = 0;
  for (std::size_t at = 0; at < text.size();) {
    const auto end = text.find('\n', at);
    ASSERT_NE(end, std::string::npos);
    const std::string line = text.substr(at, end - at);
    ASSERT_EQ(line.size(), std::string("SORREL [INFO] 0 ").size() + payload.size()) << line.substr(0, 40);
    EXPECT_EQ(line.rfind("SORREL [INFO] ", 0), 0u);
    ++lines;
    at = end + 1;
  }
  EXPECT_EQ(lines, kThreads * kLines);
}

}  // namespace
}  // namespace sorrel
