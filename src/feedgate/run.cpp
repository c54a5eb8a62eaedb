#include "feedgate/run.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <map>
#include <memory>
#include <thread>

#include "base/channel.h"
#include "base/log.h"
#include "base/url.h"
#include "feedgate/failure_reasons.h"
#include "feedgate/rtmp_server.h"
#include "feedgate/settings.h"
#include "feedgate/signal_queue.h"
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
                                                          const std::string& userID) {
  if (isGuestLink(argument)) {
    auto at = argument.rfind("guest=");
    if (at == std::string::npos) return base::fail("Invalid guest-link");
    std::string token = argument.substr(at + 6);
    auto endpoint = base::Url::parse(apiEndpoint);
    if (!endpoint) return tl::unexpected(endpoint.error());
    auto client = zelvo::NewClient("");
    client->BaseURL = *endpoint;
    return client->Rooms->GuestJoin(token, userID, userName, "");
  }
  auto endpoint = base::Url::parse(apiEndpoint);
  if (!endpoint) return tl::unexpected(endpoint.error());
  if (zelvo::sendsKeyInClear(*endpoint))
    base::log::Println("Warning: the API key is sent unencrypted to", base::redactedUrl(endpoint->text()),
                       "(use https)");
  auto client = zelvo::NewClient(argument);
  client->BaseURL = *endpoint;
  std::map<std::string, std::string> options;
  if (!userID.empty()) options["user[id]"] = userID;
  return client->Rooms->Join(roomID, userName, options);
}

int rtmpServerExample(const std::string& argument, const std::string& apiEndpoint,
                      const std::string& userName, const std::string& roomID,
                      const std::string& rtmpListenAddr, const std::string& userID) {
  // Bound before the platform is contacted, so a bad or busy address ends
  // the bridge before it joins a meeting it could never feed. Connections
  // are accepted only once WebRTC is connected; until then they wait in the
  // accept queue.
  auto listenSocket = rtmp::bindRtmpListener(rtmpListenAddr);
  if (!listenSocket) {
    base::log::Println("RTMP server not started:", listenSocket.error());
    return 1;
  }
  IngestOptions ingestOptions;
  ingestOptions.streamKey = streamKeyFlag;
  ingestOptions.audio = audioFlag;
  auto ingest = std::make_shared<RtmpIngestStarter>(std::move(*listenSocket), rtmpListenAddr,
                                                    std::move(ingestOptions));

  auto room = getRoom(argument, apiEndpoint, userName, roomID, userID);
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

  auto made = sorrel::NewClient(user->Data, {sorrel::WithH264Codec(), sorrel::WithSendOnly()});
  if (!made) base::log::Fatalf("Failed to create zelvo-client %s", made.error().message());
  std::unique_ptr<sorrel::ZelvoClient> client = std::move(*made);

  client->SetTerminatedHandler([] {
    base::log::Println("Call terminated");
    // Ends the process from the dispatch thread without waiting for the others.
    std::_Exit(0);
  });
  if (verboseFlag)
    client->SetDataChannelHandler([](const std::vector<std::uint8_t>& message) {
      base::log::Printf("DC message: %s", std::string(message.begin(), message.end()));
    });

  // Nothing posts to it yet; a notice would end the call like a signal does.
  auto rtmpTerminatedCh = std::make_shared<base::Channel<bool>>(0);
  client->SetConnectedHandler([ingest, rtmpListenAddr, rtmpTerminatedCh](
                                  bool, std::shared_ptr<rtp::RTPWriter> video, std::shared_ptr<rtp::RTPWriter> audio) {
    base::log::Println("Webrtc connected. Starting feedgate");
    // After a reconnection the first listener carries on with its track.
    if (!ingest->start(std::move(video), std::move(audio))) return;
    if (streamKeyFlag.empty() && !listensOnLoopbackOnly(rtmpListenAddr))
      base::log::Println("Warning: no stream key is set: anyone who can reach", base::redactedUrl(rtmpListenAddr),
                         "can publish into the meeting (set --stream-key or FEEDGATE_STREAM_KEY)");
  });

  // Capacity 1 and offer: the watch thread never waits on it.
  auto mediaLostCh = std::make_shared<base::Channel<bool>>(1);
  client->SetMediaLostHandler([mediaLostCh] { mediaLostCh->offer(true); });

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
  const bool mediaLost = signals.wait() == kMediaLost;

  // A dead call is ended and the exit status says so, so a supervisor can
  // start the bridge again.
  base::log::Println(mediaLost ? "Media connection lost. So terminating this call"
                               : "RTMP connection is done. So terminating this call");
  (void)client->TerminateCall(base::CancelToken().withTimeout(kTerminateWait));
  client->Destroy();
  return mediaLost ? 1 : 0;
}

}  // namespace feedgate
