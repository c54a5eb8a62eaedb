/*
 * Recognises status errors by comparing them with what validateResponse yields, and puts advice or
 * the bare status in their place.
 */
#include "zelvo/failure_reason.h"

#include <string_view>

#include "zelvo/status.h"

namespace zelvo {

namespace {

// Recreates the error for the status and compares the two, so the wording is not repeated here. A
// status that validateResponse accepts never matches.
bool isStatusMessage(const base::Error& error, long status) {
  auto st = validateResponse(status);
  return !st && st.error() == error;
}

}  // namespace

std::string failureReason(const base::Error& error) {
  if (isStatusMessage(error, 401))
    return "the platform refused the API key (HTTP 401 Unauthorized): check the API key";
  if (isStatusMessage(error, 403))
    return "the platform refused the request (HTTP 403 Forbidden): check the room id and the user id";
  if (isStatusMessage(error, 404))
    return "the platform does not know the guest token or the room, or it has expired (HTTP 404 Not Found)";
  constexpr std::string_view kUnknownPrefix = "Unknown error! Request failed for an unknown error. (";
  const std::string& text = error.message();
  // Requires at least one character between the prefix and the closing parenthesis: the prefix
  // followed by "502)" gives "the platform answered HTTP 502".
  if (text.rfind(kUnknownPrefix, 0) == 0 && text.size() > kUnknownPrefix.size() + 1 && text.back() == ')')
    return "the platform answered HTTP " +
           text.substr(kUnknownPrefix.size(), text.size() - kUnknownPrefix.size() - 1);
  return text;
}

}  // namespace zelvo
