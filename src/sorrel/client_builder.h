#pragma once
// Builds a Client on a given peer-connection factory and logger. newClient
// uses webrtcbin and a StdoutLogger; tests pass a fake stack.

#include <memory>
#include <vector>

#include "sorrel/client.h"

namespace sorrel {

base::Result<std::unique_ptr<Client>> newClientWith(std::shared_ptr<const base::ClientConfigInterface> config,
                                                    std::vector<ClientOption> options,
                                                    const webrtc::PeerConnectionFactory& factory,
                                                    std::shared_ptr<base::Logger> logger);

}  // namespace sorrel
