#pragma once
// A failed request explained for the person running the bridge.

#include <string>

#include "base/result.h"

namespace zelvo {

// For the platform's status messages: the HTTP status and what to check
// (401: the API key; 404: the guest token or room). Other errors (no HTTP
// answer, an undecodable answer) already say what went wrong and name the
// method and URL, any password masked; they are returned as they are.
std::string failureReason(const base::Error& error);

}  // namespace zelvo
