#include "sorrel/client.h"

#include "sorrel/client_builder.h"
#include "sorrel/media_loss_watch.h"
#include "sorrel/picture_loss_task.h"
#include "sorrel/stdout_logger.h"
#include "tarnlink/call.h"

namespace sorrel {

Client::Client(std::shared_ptr<const base::ClientConfigInterface> callInfo, std::shared_ptr<base::Logger> logger)
    : callInfo(std::move(callInfo)), logger(std::move(logger)) {}

Client::~Client() {
  Destroy();
  // The call session's dispatch thread runs our handlers: end it before the
  // peer connection it uses goes away.
  call.reset();
  peerConnection.reset();
  mediaLossWatch.reset();  // after the stack: no state change can reach it any more
}

void Client::Destroy() {
  // Close the call session first (a pending Start returns), then the peer
  // connection (a pending gathering wait or description returns). Both
  // closes are idempotent; errors from closing are of no interest here.
  if (call) call->Close();
  if (peerConnection) peerConnection->close();
  stopPictureLossTasks();
  dataChannelWarnings.flush();
}

void Client::FlushWarnings() {
  if (call) call->FlushWarnings();
  dataChannelWarnings.flush();
}

void Client::stopPictureLossTasks() {
  std::vector<std::unique_ptr<PictureLossTask>> tasks;
  {
    std::lock_guard lk(pictureLossMu);
    destroyed = true;
    tasks.swap(pictureLossTasks);
  }
  tasks.clear();  // each stops and joins
}

base::Status Client::TerminateCall() { return TerminateCall(base::CancelToken()); }

base::Status Client::TerminateCall(const base::CancelToken& token) { return call->Terminate(token); }

ClientOption WithH264Codec() {
  return [](Client& c) { c.useH264Codec = true; };
}

ClientOption WithSendOnly() {
  return [](Client& c) { c.sendOnly = true; };
}

ClientOption WithSignalingRedialHandler(std::function<void()> handler) {
  return [handler = std::move(handler)](Client& c) { c.signalingRedialHandler = handler; };
}

base::Result<std::unique_ptr<Client>> newClientWith(std::shared_ptr<const base::ClientConfigInterface> config,
                                                    std::vector<ClientOption> options,
                                                    const webrtc::PeerConnectionFactory& factory,
                                                    std::shared_ptr<base::Logger> logger) {
  if (!config) return base::fail("no client configuration");
  auto client = std::make_unique<Client>(std::move(config), std::move(logger));
  for (const auto& option : options) {
    if (option) option(*client);
  }
  if (auto st = client->initStack(client->useH264Codec, factory); !st) return tl::unexpected(st.error());
  // On failure the client's destructor closes the peer connection built above.
  if (auto st = client->initSig(); !st) return tl::unexpected(st.error());
  return client;
}

base::Result<std::unique_ptr<ZelvoClient>> NewClient(std::shared_ptr<const base::ClientConfigInterface> config,
                                                     std::vector<ClientOption> options) {
  auto client = newClientWith(std::move(config), std::move(options), webrtc::newPeerConnection,
                              std::make_shared<StdoutLogger>());
  if (!client) return tl::unexpected(client.error());
  return std::unique_ptr<ZelvoClient>(std::move(*client));
}

}  // namespace sorrel
