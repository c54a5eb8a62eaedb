#include "feedgate/run.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "base/channel.h"
#include "base/log.h"
#include "base/url.h"
#include "feedgate/closing_gate.h"
#include "feedgate/failure_reasons.h"
#include "feedgate/idle_watch.h"
#include "feedgate/session_metrics.h"
#include "feedgate/signal_queue.h"
#include "feedgate/stats_lines.h"
#include "ingest/ingest_starter.h"
#include "metrics/counters.h"
#include "metrics/metrics_server.h"
#include "sorrel/client.h"
#include "zelvo/client.h"
#include "zelvo/endpoint_safety.h"
#include "zelvo/rooms_service.h"
#include "zelvo/user_service.h"

namespace feedgate {

namespace {

// How long a shutdown waits for the platform's "call_terminated".
constexpr auto kTerminateWait = std::chrono::seconds(5);
// What SignalQueue::wait returns when the media connection was lost.
constexpr int kMediaLost = -1;

// The video track's answers to NACKs, kept as the bridge's figures.
std::function<void(rtp::RetransmitOutcome)> retransmissionCounts(std::shared_ptr<metrics::Counters> counters) {
  return [counters = std::move(counters)](rtp::RetransmitOutcome outcome) {
    counters->add(metrics::Metric::NacksReceived);
    counters->add(outcome == rtp::RetransmitOutcome::Resent ? metrics::Metric::PacketsRetransmitted
                                                            : metrics::Metric::RetransmissionsRefused);
  };
}

bool isGuestLink(const std::string& argument) {
  return argument.size() >= 4 && argument.compare(0, 4, "http") == 0;
}

base::Result<std::shared_ptr<zelvo::UserService>> getRoom(const Settings& settings,
                                                          const std::function<void()>& onRequestFailed) {
  const std::string& argument = settings.apiKeyOrGuestLink;
  auto endpoint = base::Url::parse(settings.apiEndpoint);
  if (isGuestLink(argument)) {
    auto at = argument.rfind("guest=");
    if (at == std::string::npos) return base::fail("Invalid guest-link");
    std::string token = argument.substr(at + 6);
    if (!endpoint) return tl::unexpected(endpoint.error());
    auto client = zelvo::newClient("");
    client->baseURL = *endpoint;
    client->onRequestFailed = onRequestFailed;
    return zelvo::RoomsService(*client).guestJoin(token, settings.userID, settings.user, "");
  }
  if (!endpoint) return tl::unexpected(endpoint.error());
  if (zelvo::sendsKeyInClear(*endpoint))
    base::log::println("Warning: the API key is sent unencrypted to", base::redactedUrl(endpoint->text()),
                       "(use https)");
  auto client = zelvo::newClient(argument);
  client->baseURL = *endpoint;
  client->onRequestFailed = onRequestFailed;
  std::map<std::string, std::string> options;
  if (!settings.userID.empty()) options["user[id]"] = settings.userID;
  return zelvo::RoomsService(*client).join(settings.roomID, settings.user, options);
}

// One run of the bridge, phase by phase: what is bound before the platform
// is contacted, the room, the call, serving RTMP until something ends the
// call, and the termination.
class Bridge {
 public:
  explicit Bridge(const Settings& settings) : settings_(settings) {}

  // Each phase returns the exit status when the run ends there.
  std::optional<int> bindListeners();
  std::optional<int> acquireRoom();
  std::optional<int> call();
  // Until a signal, --idle-exit or the loss of the media connection; true for the loss.
  bool serveRtmp();
  int terminate(bool mediaLost);

 private:
  std::shared_ptr<ingest::IngestStarter> prepareIngest(rtmp::ListenSocket socket, srtserver::SrtSocket srtSocket);

  const Settings& settings_;
  const std::shared_ptr<metrics::Counters> counters_ = std::make_shared<metrics::Counters>();
  std::unique_ptr<metrics::MetricsServer> metricsServer_;
  // Closed when the termination begins, so no statistics line follows its lines.
  const std::shared_ptr<ClosingGate> gate_ = std::make_shared<ClosingGate>();
  // A notice ends the call like a signal does: --idle-exit posts to it.
  const std::shared_ptr<base::Channel<bool>> rtmpTerminatedCh_ = std::make_shared<base::Channel<bool>>(0);
  // Capacity 1 and offer: the watch thread never waits on it.
  const std::shared_ptr<base::Channel<bool>> mediaLostCh_ = std::make_shared<base::Channel<bool>>(1);
  std::shared_ptr<IdleWatch> idle_;
  // With an rtmps:// listener.
  std::shared_ptr<rtmp::TlsServerContext> tls_;
  // Refusals that whoever reaches the port can repeat at will: the first
  // ones written, the rest counted and summarised, what is open written at
  // the end.
  const std::shared_ptr<base::WarningLimiter> refusalWarnings_ = std::make_shared<base::WarningLimiter>(
      std::make_shared<base::log::LineLogger>(), base::WarningLimiter::Options{.burst = 1});
  const std::shared_ptr<base::WarningLimiter> tlsWarnings_ =
      std::make_shared<base::WarningLimiter>(std::make_shared<base::log::LineLogger>());
  std::shared_ptr<ingest::IngestStarter> ingest_;
  std::shared_ptr<zelvo::UserService> user_;
  std::unique_ptr<sorrel::ZelvoClient> client_;
  // The status the platform's "call_terminated" ends the process with: 0
  // when the platform or a signal ends the call, the failure's status once
  // the bridge has begun terminating for one.
  const std::shared_ptr<std::atomic<int>> confirmedExitStatus_ = std::make_shared<std::atomic<int>>(0);
};

// Bound before the platform is contacted, so a bad or busy address ends the
// bridge before it joins a meeting it could never feed. RTMP connections are
// accepted only once WebRTC is connected; until then they wait in the accept
// queue (SRT callers in the SRT socket's backlog).
std::optional<int> Bridge::bindListeners() {
  rtmp::ListenSocket listenSocket;
  if (!settings_.rtmpListen.url.empty()) {
    auto bound = rtmp::bindRtmpListener(settings_.rtmpListen);
    if (!bound) {
      base::log::println("RTMP server not started:", bound.error());
      return 1;
    }
    listenSocket = std::move(*bound);
  }
  srtserver::SrtSocket srtSocket;
  if (!settings_.srtListen.url.empty()) {
    auto bound = srtserver::bindSrtListener(settings_.srtListen, {settings_.srtPassphrase, settings_.srtLatency});
    if (!bound) {
      base::log::println("SRT server not started:", bound.error());
      return 1;
    }
    srtSocket = std::move(*bound);
  }
  if (settings_.rtmpListen.tls()) {
    auto loaded = rtmp::TlsServerContext::load(settings_.rtmpTlsCert, settings_.rtmpTlsKey);
    if (!loaded) {
      base::log::println("RTMP server not started:", loaded.error());
      return 1;
    }
    tls_ = std::move(*loaded);
  }
  if (!settings_.metricsAddr.empty()) {
    auto started = metrics::MetricsServer::start(settings_.metricsAddr, counters_);
    if (!started) {
      base::log::println("Metrics not started:", started.error());
      return 1;
    }
    metricsServer_ = std::move(*started);
    const std::string& addr = settings_.metricsAddr;
    base::log::println("Metrics listening: http://" + addr.substr(0, addr.rfind(':')) + ":" +
                       std::to_string(metricsServer_->port()) + "/metrics");
  }
  ingest_ = prepareIngest(std::move(listenSocket), std::move(srtSocket));
  return std::nullopt;
}

// What each publisher's session gets, and the statistics lines and the idle
// watch that follow the publishers.
std::shared_ptr<ingest::IngestStarter> Bridge::prepareIngest(rtmp::ListenSocket socket,
                                                             srtserver::SrtSocket srtSocket) {
  std::shared_ptr<StatsLines> stats;
  if (settings_.statsInterval.count() > 0)
    stats = std::make_shared<StatsLines>(counters_, settings_.statsInterval, gate_);
  if (settings_.idleExit.count() > 0)
    idle_ = std::make_shared<IdleWatch>(settings_.idleExit, [ch = rtmpTerminatedCh_, gate = gate_,
                                                             seconds = settings_.idleExit.count()](
                                                                const base::CancelToken& stop) {
      const bool first =
          gate->whileOpen([seconds] { base::log::printf("No publisher for %d s: leaving the meeting", seconds); });
      if (first) (void)ch->push(true, stop);
    });

  ingest::IngestOptions options;
  options.session.delay = settings_.delay;
  options.session.videoReencode = settings_.videoReencode;
  options.streamKey = settings_.streamKey;
  options.audio = settings_.audio;
  options.observer = std::make_shared<SessionMetrics>(counters_);
  options.tls = tls_;
  options.refusalWarnings = refusalWarnings_;
  options.onTlsFailure = [warnings = tlsWarnings_](const std::string& why) {
    warnings->warn("RTMPS connection refused: %s", why);
  };
  // The listener outlives this run, so these hold their own references.
  options.onPublisherStart = [stats, idle = idle_] {
    if (idle) idle->publisherStarted();
    if (stats) stats->publisherStarted();
  };
  options.onPublisherEnd = [stats, idle = idle_] {
    if (stats) stats->publisherEnded();
    if (idle) idle->publisherEnded();
  };
  return std::make_shared<ingest::IngestStarter>(std::move(socket), settings_.rtmpListen.url, std::move(options),
                                                 std::move(srtSocket), settings_.srtListen.url);
}

std::optional<int> Bridge::acquireRoom() {
  auto room = getRoom(settings_, [counters = counters_] { counters->add(metrics::Metric::RestRequestFailures); });
  if (!room) {
    base::log::println("Failed to get room");
    base::log::println("Reason:", roomFailureReason(settings_.apiKeyOrGuestLink, settings_.apiEndpoint, room.error()));
    return 1;
  }
  user_ = *room;
  base::log::println("Waiting for room to become ready");
  if (auto ready = user_->waitReady(); !ready) base::log::fatalf("Failed: %s", ready.error().message());
  base::log::println("Guest-link:", user_->data->links.guestJoin);
  base::log::println("GUI-link:", user_->data->links.gui);
  return std::nullopt;
}

std::optional<int> Bridge::call() {
  std::vector<sorrel::ClientOption> options{
      sorrel::withH264Codec(), sorrel::withSendOnly(),
      sorrel::withSignalingRedialHandler([counters = counters_] { counters->add(metrics::Metric::SignalingRedials); }),
      sorrel::withRetransmissionHandler(retransmissionCounts(counters_))};
  // The lower layers are re-encoded: not under never, and always re-encodes the top one too.
  if (settings_.simulcast && settings_.videoReencode == video::ReencodeMode::Auto)
    options.push_back(sorrel::withSimulcast());
  auto made = sorrel::newClient(user_->data, std::move(options));
  if (!made) base::log::fatalf("Failed to create zelvo-client %s", made.error().message());
  client_ = std::move(*made);

  // The dispatch thread that runs this is joined before the client goes.
  client_->setTerminatedHandler([gate = gate_, counters = counters_, status = confirmedExitStatus_,
                                 refusals = refusalWarnings_, tls = tlsWarnings_, c = client_.get()] {
    gate->close();
    counters->setCallState(metrics::CallState::Terminating);
    base::log::println("Call terminated");
    // Ends the process from the dispatch thread without waiting for the
    // others; what the warning counts still hold is written first.
    c->flushWarnings();
    refusals->flush();
    tls->flush();
    std::_Exit(status->load());
  });
  if (settings_.verbose)
    client_->setDataChannelHandler([](const std::vector<std::uint8_t>& message) {
      base::log::printf("DC message: %s", std::string(message.begin(), message.end()));
    });
  client_->setConnectedHandler([ingest = ingest_, counters = counters_, c = client_.get(),
                                listens = std::vector{settings_.rtmpListen, settings_.srtListen},
                                warnNoKey = settings_.streamKey.empty()](
                                   bool, std::shared_ptr<rtp::RTPWriter> video, std::shared_ptr<rtp::RTPWriter> audio) {
    base::log::println("Webrtc connected. Starting feedgate");
    counters->setCallState(metrics::CallState::Connected);
    // After a reconnection the first listeners carry on with their track
    // and with what the first answer asked of the sound.
    auto layers = c->simulcastLayers();
    const bool simulcast = !layers.empty();
    if (!ingest->start(std::move(video), std::move(audio), {.inbandFec = c->opusInbandFec()}, std::move(layers)))
      return;
    if (simulcast)
      base::log::println("Simulcast: the meeting takes the layers: the feed as the encoder made it, and copies "
                         "re-encoded beside it at half and a quarter of its size");
    for (const auto& listen : listens)
      if (warnNoKey && !listen.url.empty() && !listen.loopbackOnly())
        base::log::println("Warning: no stream key is set: anyone who can reach", base::redactedUrl(listen.url),
                           "can publish into the meeting (set --stream-key or FEEDGATE_STREAM_KEY)");
  });
  client_->setMediaLostHandler([ch = mediaLostCh_] { ch->offer(true); });

  counters_->setCallState(metrics::CallState::Calling);
  if (auto called = client_->call(); !called) {
    base::log::println("Failed to call:", called.error());
    if (auto why = callFailureReason(called.error(), user_->data->getSigEndpoint())) base::log::println("Reason:", *why);
    client_->destroy();
    return 1;
  }
  return std::nullopt;
}

bool Bridge::serveRtmp() {
  std::map<int, std::function<void()>> actions;
  if (tls_)
    actions[SIGHUP] = [tls = tls_] {
      if (auto st = tls->reload(); !st)
        base::log::println("TLS certificate not reloaded:", st.error(), "(the one in use stays)");
      else
        base::log::println("TLS certificate reloaded");
    };
  SignalQueue signals({SIGINT, SIGTERM}, std::move(actions));
  signals.forward(rtmpTerminatedCh_);
  signals.forward(mediaLostCh_, kMediaLost);
  if (idle_) idle_->start();  // the call is up
  return signals.wait() == kMediaLost;
}

// A dead call is ended and the exit status says so, so a supervisor can
// start the bridge again.
int Bridge::terminate(bool mediaLost) {
  const int status = mediaLost ? 1 : 0;
  // Set before the terminate goes out, so its confirmation exits with it.
  confirmedExitStatus_->store(status);
  gate_->close();
  counters_->setCallState(metrics::CallState::Terminating);
  base::log::println(mediaLost ? "Media connection lost. So terminating this call"
                               : "RTMP connection is done. So terminating this call");
  (void)client_->terminateCall(base::CancelToken().withTimeout(kTerminateWait));
  client_->destroy();
  refusalWarnings_->flush();
  tlsWarnings_->flush();
  return status;
}

}  // namespace

int runBridge(const Settings& settings) {
  Bridge bridge(settings);
  if (auto ended = bridge.bindListeners()) return *ended;
  if (auto ended = bridge.acquireRoom()) return *ended;
  if (auto ended = bridge.call()) return *ended;
  const bool mediaLost = bridge.serveRtmp();
  return bridge.terminate(mediaLost);
}

}  // namespace feedgate
