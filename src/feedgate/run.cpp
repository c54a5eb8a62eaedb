#include "feedgate/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "base/url.h"
#include "feedgate/closing_gate.h"
#include "feedgate/failure_reasons.h"
#include "feedgate/idle_watch.h"
#include "ingest/rtmp_ingest.h"
#include "feedgate/signal_queue.h"
#include "feedgate/stats_lines.h"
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

bool isGuestLink(const std::string& argument) {
  return argument.size() >= 4 && argument.compare(0, 4, "http") == 0;
}

}  // namespace

base::Result<std::shared_ptr<zelvo::UserService>> getRoom(const std::string& argument,
                                                          const std::string& apiEndpoint,
                                                          const std::string& userName,
                                                          const std::string& roomID,
                                                          const std::string& userID,
                                                          const std::function<void()>& onRequestFailed) {
  if (isGuestLink(argument)) {
    auto at = argument.rfind("guest=");
    if (at == std::string::npos) return base::fail("Invalid guest-link");
    std::string token = argument.substr(at + 6);
    auto endpoint = base::Url::parse(apiEndpoint);
    if (!endpoint) return tl::unexpected(endpoint.error());
    auto client = zelvo::NewClient("");
    client->BaseURL = *endpoint;
    client->OnRequestFailed = onRequestFailed;
    return client->Rooms->GuestJoin(token, userID, userName, "");
  }
  auto endpoint = base::Url::parse(apiEndpoint);
  if (!endpoint) return tl::unexpected(endpoint.error());
  if (zelvo::sendsKeyInClear(*endpoint))
    base::log::Println("Warning: the API key is sent unencrypted to", base::redactedUrl(endpoint->text()),
                       "(use https)");
  auto client = zelvo::NewClient(argument);
  client->BaseURL = *endpoint;
  client->OnRequestFailed = onRequestFailed;
  std::map<std::string, std::string> options;
  if (!userID.empty()) options["user[id]"] = userID;
  return client->Rooms->Join(roomID, userName, options);
}

int runBridge(const Settings& settings) {
  const std::string& argument = settings.apiKeyOrGuestLink;
  const std::string& apiEndpoint = settings.apiEndpoint;
  const std::string& rtmpListenAddr = settings.rtmpListenAddr;
  // Bound before the platform is contacted, so a bad or busy address ends
  // the bridge before it joins a meeting it could never feed. Connections
  // are accepted only once WebRTC is connected; until then they wait in the
  // accept queue.
  auto listenSocket = rtmp::bindRtmpListener(rtmpListenAddr);
  if (!listenSocket) {
    base::log::Println("RTMP server not started:", listenSocket.error());
    return 1;
  }
  auto counters = std::make_shared<metrics::Counters>();
  std::unique_ptr<metrics::MetricsServer> metricsServer;
  if (!settings.metricsAddr.empty()) {
    auto started = metrics::MetricsServer::start(settings.metricsAddr, counters);
    if (!started) {
      base::log::Println("Metrics not started:", started.error());
      return 1;
    }
    metricsServer = std::move(*started);
    base::log::Println("Metrics listening: http://" + settings.metricsAddr.substr(0, settings.metricsAddr.rfind(':')) + ":" +
                       std::to_string(metricsServer->port()) + "/metrics");
  }

  // Closed when the termination begins, so no statistics line follows its lines.
  auto gate = std::make_shared<ClosingGate>();
  // A notice ends the call like a signal does: --idle-exit posts to it.
  auto rtmpTerminatedCh = std::make_shared<base::Channel<bool>>(0);
  std::shared_ptr<StatsLines> stats;
  if (settings.statsInterval.count() > 0)
    stats = std::make_shared<StatsLines>(counters, settings.statsInterval, gate);
  std::shared_ptr<IdleWatch> idle;
  if (settings.idleExit.count() > 0)
    idle = std::make_shared<IdleWatch>(settings.idleExit,
                                       [rtmpTerminatedCh, gate, seconds = settings.idleExit.count()](
                                           const base::CancelToken& stop) {
                                         const bool first = gate->whileOpen([seconds] {
                                           base::log::Printf("No publisher for %d s: leaving the meeting",
                                                             seconds);
                                         });
                                         if (first) (void)rtmpTerminatedCh->push(true, stop);
                                       });

  ingest::IngestOptions ingestOptions;
  ingestOptions.session.delay = settings.delay;
  ingestOptions.session.videoReencode = settings.videoReencode;
  ingestOptions.streamKey = settings.streamKey;
  ingestOptions.audio = settings.audio;
  ingestOptions.counters = counters;
  // The listener outlives this function, so these hold their own references.
  ingestOptions.onPublisherStart = [stats, idle] {
    if (idle) idle->publisherStarted();
    if (stats) stats->publisherStarted();
  };
  ingestOptions.onPublisherEnd = [stats, idle] {
    if (stats) stats->publisherEnded();
    if (idle) idle->publisherEnded();
  };
  auto ingest = std::make_shared<ingest::IngestStarter>(std::move(*listenSocket), rtmpListenAddr,
                                                    std::move(ingestOptions));

  auto room = getRoom(argument, apiEndpoint, settings.user, settings.roomID, settings.userID,
                      [counters] { metrics::Counters::add(counters->restRequestFailures); });
  if (!room) {
    base::log::Println("Failed to get room");
    base::log::Println("Reason:", roomFailureReason(argument, apiEndpoint, room.error()));
    return 1;
  }
  auto user = *room;

  base::log::Println("Waiting for room to become ready");
  if (auto ready = user->WaitReady(); !ready) base::log::Fatalf("Failed: %s", ready.error().message());

  base::log::Println("Guest-link:", user->Data->Links.GuestJoin);
  base::log::Println("GUI-link:", user->Data->Links.Gui);

  auto made = sorrel::NewClient(user->Data, {sorrel::WithH264Codec(), sorrel::WithSendOnly(),
                                                 sorrel::WithSignalingRedialHandler([counters] {
                                                   metrics::Counters::add(counters->signalingRedials);
                                                 })});
  if (!made) base::log::Fatalf("Failed to create zelvo-client %s", made.error().message());
  std::unique_ptr<sorrel::ZelvoClient> client = std::move(*made);

  // The dispatch thread that runs this is joined before the client goes.
  client->SetTerminatedHandler([gate, counters, c = client.get()] {
    gate->close();
    metrics::Counters::set(counters->callState, static_cast<int>(metrics::CallState::Terminating));
    base::log::Println("Call terminated");
    // Ends the process from the dispatch thread without waiting for the
    // others; what the warning counts still hold is written first.
    c->FlushWarnings();
    std::_Exit(0);
  });
  if (settings.verbose)
    client->SetDataChannelHandler([](const std::vector<std::uint8_t>& message) {
      base::log::Printf("DC message: %s", std::string(message.begin(), message.end()));
    });

  client->SetConnectedHandler([ingest, rtmpListenAddr, counters, warnNoKey = settings.streamKey.empty()](
                                  bool, std::shared_ptr<rtp::RTPWriter> video, std::shared_ptr<rtp::RTPWriter> audio) {
    base::log::Println("Webrtc connected. Starting feedgate");
    metrics::Counters::set(counters->callState, static_cast<int>(metrics::CallState::Connected));
    // After a reconnection the first listener carries on with its track.
    if (!ingest->start(std::move(video), std::move(audio))) return;
    if (warnNoKey && !ingest::listensOnLoopbackOnly(rtmpListenAddr))
      base::log::Println("Warning: no stream key is set: anyone who can reach", base::redactedUrl(rtmpListenAddr),
                         "can publish into the meeting (set --stream-key or FEEDGATE_STREAM_KEY)");
  });

  // Capacity 1 and offer: the watch thread never waits on it.
  auto mediaLostCh = std::make_shared<base::Channel<bool>>(1);
  client->SetMediaLostHandler([mediaLostCh] { mediaLostCh->offer(true); });

  metrics::Counters::set(counters->callState, static_cast<int>(metrics::CallState::Calling));
  if (auto called = client->Call(); !called) {
    base::log::Println("Failed to call:", called.error());
    if (auto why = callFailureReason(called.error(), user->Data->GetSigEndpoint()))
      base::log::Println("Reason:", *why);
    client->Destroy();
    return 1;
  }

  SignalQueue signals({SIGINT, SIGTERM});
  signals.forward(rtmpTerminatedCh);
  signals.forward(mediaLostCh, kMediaLost);
  if (idle) idle->start();  // the call is up
  const bool mediaLost = signals.wait() == kMediaLost;

  gate->close();
  metrics::Counters::set(counters->callState, static_cast<int>(metrics::CallState::Terminating));
  // A dead call is ended and the exit status says so, so a supervisor can
  // start the bridge again.
  base::log::Println(mediaLost ? "Media connection lost. So terminating this call"
                               : "RTMP connection is done. So terminating this call");
  (void)client->TerminateCall(base::CancelToken().withTimeout(kTerminateWait));
  client->Destroy();
  return mediaLost ? 1 : 0;
}

}  // namespace feedgate
