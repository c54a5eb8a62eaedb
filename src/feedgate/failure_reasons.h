#pragma once
// The line after "Failed to get room" and "Failed to call:": why, in the
// words of the person running the bridge. Never the API key; any password in
// an endpoint is masked.

#include <optional>
#include <string>

#include "base/result.h"

namespace feedgate {

// Why getRoom failed with `error` for this argument and endpoint.
std::string roomFailureReason(const std::string& argument, const std::string& apiEndpoint,
                              const base::Error& error);

// Why Call failed, when the error text alone does not say; nothing when it does.
std::optional<std::string> callFailureReason(const base::Error& error, const std::string& signalingEndpoint);

}  // namespace feedgate
