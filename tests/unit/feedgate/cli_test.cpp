#include "feedgate/cli.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <vector>

#include "feedgate/api_key_source.h"
#include "feedgate/settings.h"

namespace {

struct Outcome {
  int status;
  std::optional<std::string> argument;  // set when the run action ran
  feedgate::Settings settings;          // what the run action got
  std::string out, err;
};

Outcome run(std::vector<const char*> args) {
  args.insert(args.begin(), "feedgate");
  Outcome o{};
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  o.status = feedgate::runCommandLine(static_cast<int>(args.size()), args.data(),
                                      [&](const feedgate::Settings& s) {
                                        o.argument = s.apiKeyOrGuestLink;
                                        o.settings = s;
                                        return 0;
                                      });
  o.out = testing::internal::GetCapturedStdout();
  o.err = testing::internal::GetCapturedStderr();
  return o;
}

}  // namespace

TEST(Cli, DefaultsAndTheFirstArgument) {
  auto o = run({"KEY", "ignored", "also-ignored"});
  EXPECT_EQ(o.status, 0);
  EXPECT_EQ(o.argument, "KEY");
  EXPECT_EQ(o.settings.apiEndpoint, "https://api.zelvo.example");
  EXPECT_EQ(o.settings.user, "rtmp-test");
  EXPECT_EQ(o.settings.userID, "");
  EXPECT_EQ(o.settings.roomID, "");
  EXPECT_EQ(o.settings.rtmpListen.url, "rtmp://0.0.0.0:1935");
  EXPECT_FALSE(o.settings.verbose);
  EXPECT_EQ(o.settings.delay, std::chrono::milliseconds(150));
  EXPECT_FALSE(o.settings.audio);
}

TEST(Cli, EveryFlagIsRead) {
  auto o = run({"--api-endpoint", "http://127.0.0.1:1", "--user", "u", "--user-id", "id7",
                "--room-id", "r1", "--rtmp-listen-addr", "rtmp://127.0.0.1:1936", "--verbose",
                "--delay", "-20", "--audio", "KEY"});
  ASSERT_EQ(o.status, 0) << o.err;
  EXPECT_EQ(o.settings.apiEndpoint, "http://127.0.0.1:1");
  EXPECT_EQ(o.settings.user, "u");
  EXPECT_EQ(o.settings.userID, "id7");
  EXPECT_EQ(o.settings.roomID, "r1");
  EXPECT_EQ(o.settings.rtmpListen.url, "rtmp://127.0.0.1:1936");
  EXPECT_TRUE(o.settings.verbose);
  EXPECT_EQ(o.settings.delay, std::chrono::milliseconds(-20));
  EXPECT_TRUE(o.settings.audio);
}

TEST(Cli, ShortAndLongVerboseAreTheSame) {
  EXPECT_TRUE(run({"-v", "KEY"}).settings.verbose);
  EXPECT_FALSE(run({"KEY"}).settings.verbose);
  EXPECT_TRUE(run({"KEY", "--verbose"}).settings.verbose);
  EXPECT_EQ(run({"--delay", "0", "KEY"}).settings.delay, std::chrono::milliseconds(0));
}

TEST(Cli, StreamKeyFromTheFlagOrTheEnvironment) {
  ::unsetenv("FEEDGATE_STREAM_KEY");
  EXPECT_EQ(run({"KEY"}).settings.streamKey, "");
  EXPECT_EQ(run({"--stream-key", "from-flag", "KEY"}).settings.streamKey, "from-flag");
  ::setenv("FEEDGATE_STREAM_KEY", "from-env", 1);
  EXPECT_EQ(run({"KEY"}).settings.streamKey, "from-env");
  // The flag wins.
  EXPECT_EQ(run({"--stream-key", "from-flag", "KEY"}).settings.streamKey, "from-flag");
  auto help = run({"--help"});
  EXPECT_EQ(help.out.find("from-env"), std::string::npos) << "the help must not show the key";
  ::unsetenv("FEEDGATE_STREAM_KEY");
}

// Each case: the arguments, FEEDGATE_API_KEY (nullptr: unset), what the run
// action gets (nullptr: a command-line error naming `reason`).
struct KeySourceCase {
  std::vector<const char*> args;
  const char* env;
  const char* argument;
  const char* reason;
};

class ApiKeySource : public testing::TestWithParam<KeySourceCase> {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/feedgate-cli-XXXXXX";
    ASSERT_NE(::mkdtemp(dir), nullptr);
    dir_ = dir;
    write("key.txt", "FILE-KEY\nsecond line ignored\n");
    write("crlf.txt", "  CRLF-KEY \r\n");
    write("empty.txt", "\nKEY-ON-LINE-TWO\n");
  }
  void TearDown() override {
    ::unsetenv("FEEDGATE_API_KEY");
    std::filesystem::remove_all(dir_);
  }
  void write(const char* name, const char* text) {
    std::FILE* f = std::fopen((dir_ + "/" + name).c_str(), "w");
    std::fputs(text, f);
    std::fclose(f);
  }
  std::string dir_;
};

TEST_P(ApiKeySource, ExactlyOneSource) {
  const auto& c = GetParam();
  if (c.env) ::setenv("FEEDGATE_API_KEY", c.env, 1);
  else ::unsetenv("FEEDGATE_API_KEY");
  std::vector<std::string> owned;
  for (std::string a : c.args) owned.push_back(a.rfind("DIR/", 0) == 0 ? dir_ + a.substr(3) : a);
  std::vector<const char*> args;
  for (const auto& a : owned) args.push_back(a.c_str());
  auto o = run(args);
  if (c.argument) {
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.argument, c.argument);
    return;
  }
  EXPECT_EQ(o.status, 2);
  EXPECT_FALSE(o.argument.has_value());
  EXPECT_EQ(o.err.rfind(std::string("Error: ") + c.reason, 0), 0u) << o.err;
  EXPECT_NE(o.err.find("feedgate [flags] $API_KEY|$GUEST_LINK"), std::string::npos) << o.err;
  for (const char* secret : {"ENV-KEY", "FILE-KEY", "ARG-KEY"})
    EXPECT_EQ(o.err.find(secret), std::string::npos) << "a key was shown: " << o.err;
}

INSTANTIATE_TEST_SUITE_P(
    Table, ApiKeySource,
    testing::Values(
        KeySourceCase{{"ARG-KEY"}, nullptr, "ARG-KEY", nullptr},
        KeySourceCase{{}, "ENV-KEY", "ENV-KEY", nullptr},
        KeySourceCase{{}, "", nullptr, "an API key or guest link is required"},  // set but empty
        KeySourceCase{{"--api-key-file", "DIR/key.txt"}, nullptr, "FILE-KEY", nullptr},
        KeySourceCase{{"--api-key-file", "DIR/crlf.txt"}, nullptr, "CRLF-KEY", nullptr},
        KeySourceCase{{"--api-key-file", "DIR/empty.txt"}, nullptr, nullptr, "--api-key-file: no key on the first line"},
        KeySourceCase{{"--api-key-file", "DIR/missing.txt"}, nullptr, nullptr, "--api-key-file: cannot read"},
        KeySourceCase{{}, nullptr, nullptr, "an API key or guest link is required"},
        KeySourceCase{{"ARG-KEY"}, "ENV-KEY", nullptr, "the API key or guest link comes from more than one"},
        KeySourceCase{{"--api-key-file", "DIR/key.txt", "ARG-KEY"}, nullptr, nullptr,
                      "the API key or guest link comes from more than one"},
        KeySourceCase{{"--api-key-file", "DIR/key.txt"}, "ENV-KEY", nullptr,
                      "the API key or guest link comes from more than one"}));

TEST(ApiKeySourceStdin, DashReadsTheFirstLineOfStandardInput) {
  std::FILE* in = std::tmpfile();
  std::fputs("STDIN-KEY\nmore\n", in);
  std::rewind(in);
  feedgate::ApiKeySources sources;
  sources.file = "-";
  auto key = feedgate::resolveApiKey(sources, in);
  std::fclose(in);
  ASSERT_TRUE(key) << key.error().message();
  EXPECT_EQ(*key, "STDIN-KEY");
}

struct BadCase {
  std::vector<const char*> args;
};

class CliProblem : public testing::TestWithParam<std::vector<const char*>> {};

TEST_P(CliProblem, PrintsErrorAndUsageAndExitsTwo) {
  auto o = run(GetParam());
  EXPECT_EQ(o.status, 2);
  EXPECT_FALSE(o.argument.has_value()) << "the run action must not run";
  EXPECT_EQ(o.err.rfind("Error: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("feedgate [flags] $API_KEY|$GUEST_LINK"), std::string::npos) << o.err;
  EXPECT_NE(o.err.find("--rtmp-listen-addr"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Cases, CliProblem,
                         testing::Values(std::vector<const char*>{},
                                         std::vector<const char*>{"--delay", "abc", "KEY"},
                                         std::vector<const char*>{"--delay", "4294967296", "KEY"},
                                         std::vector<const char*>{"--no-such-flag", "KEY"},
                                         std::vector<const char*>{"KEY", "--user"},
                                         // Listen addresses the listener could never use.
                                         std::vector<const char*>{"--rtmp-listen-addr", "127.0.0.1 1935", "KEY"},
                                         std::vector<const char*>{"--rtmp-listen-addr", "0.0.0.0:1935", "KEY"},
                                         std::vector<const char*>{"--rtmp-listen-addr", "rtmp://0.0.0.0:70000", "KEY"},
                                         std::vector<const char*>{"--rtmp-listen-addr", "rtmp://:1935", "KEY"}));

TEST(Cli, AListenAddressProblemNamesTheFlagAndTheReason) {
  auto o = run({"--rtmp-listen-addr", "rtmp://0.0.0.0:70000", "KEY"});
  EXPECT_EQ(o.status, 2);
  EXPECT_EQ(o.err.rfind("Error: --rtmp-listen-addr: ", 0), 0u) << o.err;
  EXPECT_NE(o.err.find("between 0 and 65535"), std::string::npos) << o.err;
}

TEST(Cli, ListenAddressesOfEveryPortRuleAreAccepted) {
  for (const char* addr : {"rtmp://0.0.0.0", "rtmp://[::1]:1936", "tcp://127.0.0.1", "rtmp://localhost:0"}) {
    auto o = run({"--rtmp-listen-addr", addr, "KEY"});
    EXPECT_EQ(o.status, 0) << addr << ": " << o.err;
    EXPECT_EQ(o.settings.rtmpListen.url, addr);
  }
}

// An rtmps:// listener needs both PEM files; a plain one takes neither.
TEST(Cli, TlsFilesGoWithAnRtmpsListener) {
  struct Case {
    std::vector<const char*> args;
    const char* error;  // nullptr: accepted
  } cases[] = {
      {{"--rtmp-listen-addr", "rtmps://127.0.0.1", "--rtmp-tls-cert", "c.pem", "--rtmp-tls-key", "k.pem"}, nullptr},
      {{"--rtmp-listen-addr", "rtmps://127.0.0.1"},
       "Error: an rtmps:// listen address needs --rtmp-tls-cert and --rtmp-tls-key"},
      {{"--rtmp-listen-addr", "rtmps://127.0.0.1", "--rtmp-tls-cert", "c.pem"},
       "Error: an rtmps:// listen address needs --rtmp-tls-cert and --rtmp-tls-key"},
      {{"--rtmp-tls-cert", "c.pem", "--rtmp-tls-key", "k.pem"},
       "Error: --rtmp-tls-cert and --rtmp-tls-key go with an rtmps:// listen address"},
      {{"--rtmp-listen-addr", "rtmp://127.0.0.1", "--rtmp-tls-key", "k.pem"},
       "Error: --rtmp-tls-cert and --rtmp-tls-key go with an rtmps:// listen address"},
  };
  for (auto& c : cases) {
    c.args.push_back("KEY");
    auto o = run(c.args);
    if (c.error == nullptr) {
      EXPECT_EQ(o.status, 0) << o.err;
      EXPECT_TRUE(o.settings.rtmpListen.tls());
      EXPECT_EQ(o.settings.rtmpTlsCert, "c.pem");
      EXPECT_EQ(o.settings.rtmpTlsKey, "k.pem");
    } else {
      EXPECT_EQ(o.status, 2);
      EXPECT_EQ(o.err.rfind(std::string(c.error) + "\n", 0), 0u) << o.err;
    }
  }
}

TEST(Cli, HelpListsTheFlagsInOrderAndExitsZero) {
  for (const char* h : {"-h", "--help"}) {
    auto o = run({h});
    EXPECT_EQ(o.status, 0);
    EXPECT_FALSE(o.argument.has_value());
    const char* flags[] = {"--api-endpoint", "--user ", "--user-id", "--room-id",
                           "--rtmp-listen-addr", "--verbose", "--delay"};
    std::size_t at = 0;
    for (const char* f : flags) {
      auto pos = o.out.find(f, at);
      ASSERT_NE(pos, std::string::npos) << f << "\n" << o.out;
      at = pos;
    }
    for (const char* text : {"Set api-endpoint", "User name to use", "User id to use",
                             "Room ID. If left empty, a new meeting will be created on each request",
                             "rtmp address this server shall listen to", "verbose output",
                             "delay in ms", "rtmp-test", "rtmp://0.0.0.0:1935", "150", "--audio",
                             "turn sound on"})
      EXPECT_NE(o.out.find(text), std::string::npos) << text;
  }
}

TEST(Cli, VersionPrintsTheBuildsVersionAndExitsZero) {
  auto o = run({"--version"});
  EXPECT_EQ(o.status, 0);
  EXPECT_FALSE(o.argument.has_value());
  EXPECT_EQ(o.out, feedgate::versionText() + "\n");
  EXPECT_EQ(o.out.rfind("feedgate 0.1.0 (", 0), 0u) << o.out;
  EXPECT_GT(o.out.size(), std::string("feedgate 0.1.0 ()\n").size()) << "the git description is missing";
  EXPECT_TRUE(o.err.empty());
}

TEST(Cli, AnUnknownFlagIsNamedEvenWithoutTheArgument) {
  for (std::vector<const char*> args : {std::vector<const char*>{"--no-such-flag"},
                                        std::vector<const char*>{"--no-such-flag", "KEY"},
                                        std::vector<const char*>{"KEY", "-x"}}) {
    auto o = run(args);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.err.rfind("Error: unknown flag -", 0), 0u) << o.err;
  }
}

TEST(Cli, HelpSaysWhatEachFlagDoesAndTheExitStatuses) {
  auto o = run({"--help"});
  EXPECT_EQ(o.status, 0);
  for (const char* text : {"rtmp://HOST:PORT/APP/KEY", "base URL of the platform's REST API",
                           "1935 for rtmp, 443 for rtmps", "jitter buffer", "--version", "Exit status:",
                           "  0  ", "  1  ", "  2  "})
    EXPECT_NE(o.out.find(text), std::string::npos) << text << "\n" << o.out;
}
