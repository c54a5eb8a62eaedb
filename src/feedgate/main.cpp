#include <cstdio>

#include "feedgate/cli.h"
#include "feedgate/run.h"

int main(int argc, char** argv) {
  // Line-buffered so the two logs interleave sensibly on one terminal.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::setvbuf(stderr, nullptr, _IOLBF, 0);
  return feedgate::runCommandLine(argc, argv, feedgate::runBridge);
}
