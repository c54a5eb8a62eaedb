/*
 * Turns the command line and a few environment variables into one Settings value and hands it to
 * the action the caller passes in. The parser writes plain values straight into the settings and
 * those that need converting into RawFlags; the address checks also store the parsed listen
 * address while they validate it. After the parse come the rules that span several flags, then the
 * conversions, then the choice of the key source. A problem found on the way prints its reason and
 * the help on standard error and returns 2, without running the action.
 */
#include "feedgate/cli.h"

#include <CLI/CLI.hpp>

#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <utility>
#include <vector>

#include "feedgate/api_key_source.h"
#include "feedgate/settings.h"
#include "feedgate/version.h"
#include "rtmp/listen_address.h"

namespace feedgate {

namespace {

class UsageFormatter : public CLI::Formatter {
 public:
  // Replaces the usage line CLI11 would build from the options; the rest of the help still comes
  // from the base formatter.
  std::string make_usage(const CLI::App*, std::string) const override {
    return std::string("Usage: ") + kUsageLine + "\n";
  }
};

// Used twice: as the default shown in the help, and as text that runCommandLine parses without
// testing the result. It must stay an address parseListenAddress accepts.
constexpr const char* kDefaultListenAddr = "rtmp://0.0.0.0:1935";

// A listen address the listener could never use is a command-line problem;
// whether the address can be bound is found out before the platform is
// contacted. What parses is kept, so the address is parsed once.
std::string checkListenAddress(const std::string& value, rtmp::ListenAddress& out) {
  auto address = rtmp::parseListenAddress(value);
  // CLI11 takes a returned text as the error and an empty one as acceptance, so each check here
  // returns {} on success.
  if (!address) return address.error().message();
  if (address->host.empty()) return "listen address without a host: " + value;
  // Reached only by an accepted address; a refused value leaves out as it was.
  out = std::move(*address);
  return {};
}

// An SRT listener listens on a port of its own choosing: SRT has no usual one.
std::string checkSrtListenAddress(const std::string& value, rtmp::ListenAddress& out) {
  // This call already fills out, so an address refused by the two tests below is still stored; the
  // failed parse then ends the run before the settings are used.
  if (auto problem = checkListenAddress(value, out); !problem.empty()) return problem;
  if (out.scheme != "srt") return "an SRT listen address is srt://HOST:PORT: " + value;
  if (!out.portGiven) return "SRT listen address without a port: " + value;
  return {};
}

// libsrt takes passphrases of 10 to 79 characters.
std::string checkSrtPassphrase(const std::string& value) {
  // Both bounds are included: 10 and 79 pass, 9 and 80 do not. The size is in bytes, so a
  // non-ASCII character counts more than once.
  if (value.size() < 10 || value.size() > 79) return "--srt-passphrase must be 10 to 79 characters";
  return {};
}

// An rtmps:// listener needs its certificate and key; they mean nothing to
// a plain one. The SRT flags mean nothing without an SRT listener.
std::string checkListeners(const Settings& s, bool srtFlagsGiven) {
  // These rules compare several flags, whose order on the command line is free, so they can only
  // run once the parse is complete.
  if (s.srtListen.url.empty() && srtFlagsGiven) return "--srt-passphrase and --srt-latency go with --srt-listen-addr";
  const bool cert = !s.rtmpTlsCert.empty(), key = !s.rtmpTlsKey.empty();
  if (s.rtmpListen.tls() && !(cert && key)) return "an rtmps:// listen address needs --rtmp-tls-cert and --rtmp-tls-key";
  if (!s.rtmpListen.tls() && (cert || key)) return "--rtmp-tls-cert and --rtmp-tls-key go with an rtmps:// listen address";
  return {};
}

// The latency=120000 in the example is in microseconds, that is 120 ms, the same as the default of
// --srt-latency; change the two together.
constexpr const char* kDescription =
    "feedgate brings a live RTMP feed (OBS, ffmpeg, a hardware encoder) into a\n"
    "meeting of the Zelvo platform as a send-only WebRTC participant. Encoders\n"
    "publish H.264 to rtmp://HOST:PORT/APP/KEY once the call is up, one at a time;\n"
    "with --srt-listen-addr, also (or only) MPEG-TS over SRT:\n"
    "  ffmpeg ... -f mpegts \"srt://HOST:PORT?streamid=KEY&passphrase=...&latency=120000\"\n"
    "  (ffmpeg's latency is in microseconds), or OBS with the Server\n"
    "  srt://HOST:PORT?streamid=KEY (and &passphrase=... when one is set).\n"
    "SRT costs about three times RTMP's ingest CPU time (about 2 % of a core at\n"
    "1080p60, 8 Mbit/s); beside RTMP it adds SRT's latency (--srt-latency) and\n"
    "about one frame, which the MPEG-TS demuxer holds.\n";

// Only the 0 for help and version and the 2 are returned by this code. The other statuses come
// from the action, so this text has to follow what the action returns.
constexpr const char* kExitStatuses =
    "Exit status:\n"
    "  0  help or version; the platform ended the call; SIGINT or SIGTERM ended it; --idle-exit\n"
    "     found no publisher for its time\n"
    "  1  the RTMP or SRT listener (or the TLS certificate) or the metrics endpoint could not start,\n"
    "     the room could not be acquired or never became ready, the call could not be set up, or its\n"
    "     media connection was lost (also when the platform then confirmed the end)\n"
    "  2  a command-line problem (\"Error: ...\" and this usage on standard error)";

int usageError(const CLI::App& app, const std::string& reason) {
  // The reason comes first, then the full help, written in one call.
  std::string text = "Error: " + reason + "\n" + app.help();
  std::fputs(text.c_str(), stderr);
  return 2;
}

}  // namespace

std::string versionText() {
  return std::string("feedgate ") + FEEDGATE_VERSION + " (" + FEEDGATE_GIT_DESCRIPTION + ")";
}

namespace {

// What the parser reads into values of its own before they become settings.
struct RawFlags {
  // CLI11 runs a check only on a value it was given, so this default reaches the help but not
  // settings.rtmpListen; runCommandLine parses it there when neither listener is named.
  std::string rtmpListenAddr = kDefaultListenAddr;
  std::string srtListenAddr;
  std::int32_t srtLatencyMs = 120;
  std::int32_t delayMs = 150;
  std::string videoReencode = "auto";
  std::string simulcast = "off";
  std::string apiKeyFile;
  std::int32_t idleExit = 0;
  std::int32_t statsInterval = 10;
  std::vector<std::string> positionals;
};

// Every flag, in the order --help lists them.
void addFlags(CLI::App& app, Settings& settings, RawFlags& raw) {
  // The options keep references to settings and raw and write through them during the parse, so
  // both objects must outlive app.parse.
  app.add_option("--api-endpoint", settings.apiEndpoint, "Set api-endpoint: base URL of the platform's REST API")
      ->capture_default_str();
  app.add_option("--user", settings.user, "User name to use: the participant's display name")->capture_default_str();
  app.add_option("--user-id", settings.userID, "User id to use; sent only when not empty");
  app.add_option("--room-id", settings.roomID,
                 "Room ID. If left empty, a new meeting will be created on each request (ignored with a "
                 "guest link)");
  // The check delivers the result: it puts the parsed address into settings.rtmpListen, and
  // raw.rtmpListenAddr itself is not read after the parse.
  app.add_option("--rtmp-listen-addr", raw.rtmpListenAddr,
                 "rtmp address this server shall listen to; bound at start, served once the call is up "
                 "(no port: 1935 for rtmp, 443 for rtmps, any free one otherwise; rtmps: RTMP over TLS "
                 "with --rtmp-tls-cert and --rtmp-tls-key)")
      ->capture_default_str()
      ->check([&settings](const std::string& value) { return checkListenAddress(value, settings.rtmpListen); }, "");
  // Only the path is taken here; no file is opened during the parse.
  app.add_option("--rtmp-tls-cert", settings.rtmpTlsCert,
                 "PEM file of the certificate (and its chain) an rtmps:// listener serves; re-read on SIGHUP");
  app.add_option("--rtmp-tls-key", settings.rtmpTlsKey,
                 "PEM file of the private key of --rtmp-tls-cert; re-read on SIGHUP");
  app.add_option("--srt-listen-addr", raw.srtListenAddr,
                 "srt://HOST:PORT to take MPEG-TS (H.264, HEVC or AV1; AAC) over SRT on as well, in listener mode; alone "
                 "(without --rtmp-listen-addr) instead of RTMP. The stream key is the caller's streamid (KEY or "
                 "#!::r=KEY,m=publish); one publisher at a time across both listeners, the other refused")
      ->check([&settings](const std::string& value) { return checkSrtListenAddress(value, settings.srtListen); }, "");
  // The flag wins over the environment, which keeps it out of the process list.
  app.add_option("--srt-passphrase", settings.srtPassphrase,
                 "SRT's own encryption (AES): callers must give the same passphrase (10 to 79 characters)")
      ->envname("FEEDGATE_SRT_PASSPHRASE")
      ->check(checkSrtPassphrase, "");
  app.add_option("--srt-latency", raw.srtLatencyMs,
                 "SRT's latency in ms: how long a lost packet from the encoder may take to be sent again "
                 "(the larger of this and the caller's is used)")
      ->capture_default_str()
      ->check(CLI::Range(0, 10000));
  app.add_flag("-v,--verbose", settings.verbose, "verbose output: log every data-channel message");
  // There is no range check because zero and negative values have a meaning of their own.
  app.add_option("--delay", raw.delayMs,
                 "delay in ms of the jitter buffer (0 or less: each frame leaves when the next arrives)")
      ->capture_default_str();
  // The flag wins over the environment.
  app.add_option("--stream-key", settings.streamKey,
                 "stream name a publisher must use; empty: any stream name is accepted")
      ->envname("FEEDGATE_STREAM_KEY");
  app.add_flag("--audio", settings.audio,
               "turn sound on: send the encoder's audio into the meeting (AAC as Opus); "
               "without it the meeting gets the picture only");

  // The words in IsMember must be ones video::parseReencodeMode knows, since its result is used
  // later without a test.
  app.add_option("--video-reencode", raw.videoReencode,
                 "auto: re-encode the video of feeds with B-frames, which browsers cannot play, of "
                 "HEVC and AV1 feeds, which the meeting is not offered, and of any feed while the "
                 "viewers' bandwidth estimate stays below its bitrate; never: forward every H.264 feed "
                 "as the encoder made it (HEVC and AV1 are refused; a narrow path is only reported); "
                 "always: re-encode every feed (8-bit 4:2:0 H.264 without B-frames for the strictest "
                 "decoders)")
      ->capture_default_str()
      ->check(CLI::IsMember({"auto", "never", "always"}));
  app.add_option("--simulcast", raw.simulcast,
                 "on: with --video-reencode auto, offer the video as three layers, the feed as the "
                 "encoder made it and copies at half and a quarter of its size, so an SFU that accepts "
                 "them (Janus) gives each viewer the one its path carries; off: offer one stream")
      ->capture_default_str()
      ->check(CLI::IsMember({"on", "off"}));

  // The name is taken from kApiKeyEnv, which the lookup also uses, so the help cannot drift from
  // it.
  app.add_option("--api-key-file", raw.apiKeyFile,
                 "read the API key or guest link from the first line of this file (\"-\": standard "
                 "input) instead of the argument; or set " + std::string(kApiKeyEnv));

  app.add_option("--idle-exit", raw.idleExit,
                 "leave the meeting and exit after this many seconds without a publisher; 0: never")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--stats-interval", raw.statsInterval,
                 "seconds between statistics lines while a publisher is connected; 0: none")
      ->capture_default_str()
      ->check(CLI::NonNegativeNumber);
  app.add_option("--metrics-addr", settings.metricsAddr,
                 "HOST:PORT to serve Prometheus metrics on (/metrics, /healthz); empty: off");

  // A negative maximum means no limit, and zero arguments are allowed because the key may come
  // from the environment or a file; resolveApiKey reports a missing one.
  app.add_option("argument", raw.positionals, "$API_KEY or $GUEST_LINK; further arguments are ignored")
      ->expected(0, -1);
}

}  // namespace

int runCommandLine(int argc, const char* const* argv, const RunAction& action) {
  // Declared before app, whose options refer to both.
  Settings settings;
  RawFlags raw;
  CLI::App app(kDescription, "feedgate");
  app.formatter(std::make_shared<UsageFormatter>());
  // Must follow the call above: set earlier, the width would go to the formatter that is being
  // replaced.
  app.get_formatter()->column_width(30);
  app.footer(kExitStatuses);
  app.set_version_flag("--version", versionText(), "Print the version and exit");
  addFlags(app, settings, raw);

  try {
    // CLI11 reports help and version as exceptions derived from ParseError, as ExtrasError is, so
    // the general handler must stay last or --help would end with status 2.
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp&) {
    // Help that was asked for goes to standard output with status 0; after an error the same text
    // goes to standard error.
    std::fputs(app.help().c_str(), stdout);
    std::fflush(stdout);
    return 0;
  } catch (const CLI::CallForVersion&) {
    std::printf("%s\n", versionText().c_str());
    std::fflush(stdout);
    return 0;
  } catch (const CLI::ExtrasError& e) {
    // Anything that looks like a flag and is not one is named as such.
    for (const std::string& extra : app.remaining())
      if (extra.size() > 1 && extra[0] == '-') return usageError(app, "unknown flag " + extra);
    // Reached when no leftover looks like a flag; a lone "-" is not counted as one.
    return usageError(app, e.what());
  } catch (const CLI::ParseError& e) {
    return usageError(app, e.what());
  }
  // Only an SRT address named: SRT instead of RTMP.
  if (app.count("--rtmp-listen-addr") == 0 && settings.srtListen.url.empty())
    settings.rtmpListen = *rtmp::parseListenAddress(kDefaultListenAddr);
  // The passphrase is judged by its value, which also covers one from the environment. The latency
  // needs the count, since a given 120 looks just like the default.
  const bool srtFlags = !settings.srtPassphrase.empty() || app.count("--srt-latency") > 0;
  if (auto problem = checkListeners(settings, srtFlags); !problem.empty()) return usageError(app, problem);
  settings.srtLatency = std::chrono::milliseconds(raw.srtLatencyMs);
  // Dereferenced without a test: IsMember has let only auto, never and always through.
  settings.videoReencode = *video::parseReencodeMode(raw.videoReencode);
  settings.simulcast = raw.simulcast == "on";
  settings.delay = std::chrono::milliseconds(raw.delayMs);
  settings.idleExit = std::chrono::seconds(raw.idleExit);
  settings.statsInterval = std::chrono::seconds(raw.statsInterval);
  ApiKeySources sources;
  // Only the first positional counts: with "KEY a b" the argument is KEY.
  if (!raw.positionals.empty()) sources.argument = raw.positionals.front();
  // A variable that is set but empty is treated as absent, so it does not clash with another
  // source.
  if (const char* env = std::getenv(kApiKeyEnv); env != nullptr && *env != '\0') sources.env = env;
  // Goes by the count and not the text, so an empty file name still counts as a source given.
  if (app.count("--api-key-file") > 0) sources.file = raw.apiKeyFile;
  // Comes after the other checks because it may read standard input; a wrong listener combination
  // is reported before that.
  auto argument = resolveApiKey(sources);
  if (!argument) return usageError(app, argument.error().message());
  settings.apiKeyOrGuestLink = std::move(*argument);
  // The action's return value is passed on unchanged as the result of the run.
  return action(settings);
}

}  // namespace feedgate
