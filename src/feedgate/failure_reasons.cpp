/*
 * Explains a failed start in words the operator can act on. For the room, the inputs are examined
 * before the error, since a malformed link or endpoint is the more direct cause; only then does
 * the platform's error decide. For the call, known error texts are mapped to explanations. URLs
 * are masked before they are quoted.
 */
#include "feedgate/failure_reasons.h"

#include "base/url.h"
#include "zelvo/failure_reason.h"

namespace feedgate {

std::string roomFailureReason(const std::string& argument, const std::string& apiEndpoint,
                              const base::Error& error) {
  // Anything starting with "http" is taken for a guest link; another argument may be a key and is
  // not quoted.
  if (argument.rfind("http", 0) == 0 && argument.find("guest=") == std::string::npos)
    return "the guest link has no \"guest=\" token: " + base::redactedUrl(argument);
  if (auto endpoint = base::Url::parse(apiEndpoint); !endpoint) {
    // The parser's text quotes the endpoint as given; only its reason is kept.
    const std::string& text = endpoint.error().message();
    // Searching from the end keeps a `": ` inside the endpoint from cutting early; 3 is the length
    // of that separator.
    auto at = text.rfind("\": ");
    std::string why = at == std::string::npos ? text : text.substr(at + 3);
    return "the API endpoint is not a URL (" + why + "): " + base::redactedUrl(apiEndpoint);
  }
  return zelvo::failureReason(error);
}

std::optional<std::string> callFailureReason(const base::Error& error, const std::string& signalingEndpoint) {
  const std::string& text = error.message();
  const std::string where = base::redactedUrl(signalingEndpoint);
  // Compared as whole texts, so rewording these errors where they are made would lose the
  // explanation.
  if (text == "Failed to connect" || text == "Timeout. Failed to connect")
    return "the signaling connection to " + where +
           " could not be opened (the conference client's warnings on standard output say why)";
  if (text == "Timeout") return "the platform did not answer the call start over " + where;
  if (text == "Failed to receive")
    return "the signaling connection closed before the platform answered the call";
  return std::nullopt;
}

}  // namespace feedgate
