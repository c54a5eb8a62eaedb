#include "feedgate/cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "feedgate/api_key_source.h"
#include "feedgate/settings.h"
#include "rtmp/listen_address.h"
#include "zelvo/default_endpoint.h"

namespace feedgate {

std::string apiEndpointFlag;
std::string userFlag;
std::string userIDFlag;
std::string roomIDFlag;
std::string rtmpListenAddrFlag;
bool verboseFlag = false;
std::int32_t jitterQueueLenMSFlag = 150;
std::string streamKeyFlag;
video::ReencodeMode videoReencodeFlag = video::ReencodeMode::Auto;
bool audioFlag = false;

namespace {

class UsageFormatter : public CLI::Formatter {
 public:
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string("Usage: ") + kUsageLine + "\n";
  }
};

// A listen address the listener could never use is a command-line problem;
// whether the address can be bound is found out before the platform is
// contacted.
std::string checkListenAddress(const std::string& value) {
  auto hp = rtmp::listenHostPort(value);
  if (!hp) return hp.error().message();
  if (hp->host.empty()) return "listen address without a host: " + value;
  return {};
}

void resetSettings() {
  apiEndpointFlag = zelvo::kDefaultAPIEndpoint;
  userFlag = "rtmp-test";
  userIDFlag.clear();
  roomIDFlag.clear();
  rtmpListenAddrFlag = "rtmp://0.0.0.0:1935";
  verboseFlag = false;
  jitterQueueLenMSFlag = 150;
  streamKeyFlag.clear();
  videoReencodeFlag = video::ReencodeMode::Auto;
  audioFlag = false;
}

int usageError(const CLI::App& app, const std::string& reason) {
  std::string text = "Error: " + reason + "\n" + app.help();
  std::fputs(text.c_str(), stderr);
  return 2;
}

}  // namespace

int runCommandLine(int argc, const char* const* argv, const RunAction& action) {
  resetSettings();
  CLI::App app("feedgate", "feedgate");
  app.formatter(std::make_shared<UsageFormatter>());
  app.get_formatter()->column_width(30);

  app.add_option("--api-endpoint", apiEndpointFlag, "Set api-endpoint")->capture_default_str();
  app.add_option("--user", userFlag, "User name to use")->capture_default_str();
  app.add_option("--user-id", userIDFlag, "User id to use");
  app.add_option("--room-id", roomIDFlag,
                 "Room ID. If left empty, a new meeting will be created on each request");
  app.add_option("--rtmp-listen-addr", rtmpListenAddrFlag,
                 "rtmp address this server shall listen to")
      ->capture_default_str()
      ->check(checkListenAddress, "URL");
  app.add_flag("-v,--verbose", verboseFlag, "verbose output");
  app.add_option("--delay", jitterQueueLenMSFlag, "delay in ms")->capture_default_str();
  // The flag wins over the environment.
  app.add_option("--stream-key", streamKeyFlag,
                 "stream name a publisher must use; empty: any stream name is accepted")
      ->envname("FEEDGATE_STREAM_KEY");
  app.add_flag("--audio", audioFlag,
               "turn sound on: send the encoder's audio into the meeting (AAC as Opus); "
               "without it the meeting gets the picture only");

  std::string videoReencode = "auto";
  app.add_option("--video-reencode", videoReencode,
                 "auto: re-encode the video of feeds with B-frames, which browsers cannot play; "
                 "never: forward every feed as the encoder made it; always: re-encode every feed "
                 "(8-bit 4:2:0 H.264 without B-frames for the strictest decoders)")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "never", "always"}));

  std::string apiKeyFile;
  app.add_option("--api-key-file", apiKeyFile,
                 "read the API key or guest link from the first line of this file (\"-\": standard "
                 "input) instead of the argument; or set " + std::string(kApiKeyEnv));

  std::vector<std::string> positionals;
  app.add_option("argument", positionals, "$API_KEY or $GUEST_LINK; further arguments are ignored")
      ->expected(0, -1);

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    std::fputs(app.help().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const CLI::ParseError& e) {
    return usageError(app, e.what());
  }
  videoReencodeFlag = *video::parseReencodeMode(videoReencode);
  ApiKeySources sources;
  if (!positionals.empty()) sources.argument = positionals.front();
  if (const char* env = std::getenv(kApiKeyEnv); env != nullptr && *env != '\0') sources.env = env;
  if (app.count("--api-key-file") > 0) sources.file = apiKeyFile;
  auto argument = resolveApiKey(sources);
  if (!argument) return usageError(app, argument.error().message());
  return action(*argument);
}

}  // namespace feedgate
