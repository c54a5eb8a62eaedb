/*
 * Both public functions walk an SDP text line by line through views into the caller's string, so
 * no text is copied. Client::call runs videoRejected first, because a true result fails the call,
 * then stores what opusInbandFec returns before it applies the answer. Each loop cuts at '\n' and
 * also takes a last line that lacks one.
 */
#include "sorrel/answer_check.h"

#include <algorithm>
#include <cctype>
#include <string>
#include <utility>
#include <vector>

namespace sorrel {

namespace {

bool sameLetters(std::string_view a, std::string_view b) {
  // The size test must come first: std::equal reads as many characters from b as a has. The casts
  // keep bytes above 127 from reaching tolower as negative values, which is undefined.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// "<pt> <rest>" of an attribute's value: the payload type and the rest.
std::pair<std::string_view, std::string_view> formatAndRest(std::string_view value) {
  // "111 opus/48000/2" gives "111" and "opus/48000/2"; without a space the rest is empty.
  const std::size_t space = value.find(' ');
  if (space == std::string_view::npos) return {value, {}};
  return {value.substr(0, space), trimmed(value.substr(space + 1))};
}

// Whether ';'-separated fmtp parameters hold useinbandfec=1.
bool asksForInbandFec(std::string_view params) {
  // For "minptime=10;useinbandfec=1" the pieces start at 0 and 12; the last ends at 26, so `at`
  // becomes 27 and the loop stops.
  for (std::size_t at = 0; at <= params.size();) {
    const std::size_t end = std::min(params.find(';', at), params.size());
    const std::string_view param = params.substr(at, end - at);
    const std::size_t eq = param.find('=');
    // The first useinbandfec decides, even if a later one differs.
    if (eq != std::string_view::npos && sameLetters(trimmed(param.substr(0, eq)), "useinbandfec"))
      return trimmed(param.substr(eq + 1)) == "1";
    at = end + 1;
  }
  return false;
}

}  // namespace

bool videoRejected(std::string_view sdp) {
  for (std::size_t at = 0; at < sdp.size();) {
    const std::size_t end = sdp.find('\n', at);
    std::string_view line = sdp.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.starts_with("m=video ")) {
      line.remove_prefix(8);
      // "0" followed by a space (a port of 0, not 0 as a prefix of another port).
      return line.starts_with("0 ");
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return false;
}

bool opusInbandFec(std::string_view sdp) {
  bool inAudio = false;
  std::vector<std::string_view> opusFormats;
  // Matched only after the loop, since an fmtp line may precede the rtpmap that names its format.
  std::vector<std::pair<std::string_view, std::string_view>> fmtps;  // format, parameters
  for (std::size_t at = 0; at < sdp.size();) {
    const std::size_t end = sdp.find('\n', at);
    const std::string_view line =
        trimmed(sdp.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (line.starts_with("m=")) {
      if (inAudio) break;  // the first audio section ends here
      if (line.starts_with("m=audio ")) {
        if (line.substr(8).starts_with("0 ")) return false;
        inAudio = true;
      }
    } else if (inAudio && line.starts_with("a=rtpmap:")) {
      const auto [format, rest] = formatAndRest(line.substr(9));
      // Without a '/', find gives npos and the whole rest is compared.
      if (sameLetters(rest.substr(0, rest.find('/')), "opus")) opusFormats.push_back(format);
    } else if (inAudio && line.starts_with("a=fmtp:")) {
      fmtps.push_back(formatAndRest(line.substr(7)));
    }
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  for (const auto& [format, params] : fmtps)
    if (std::find(opusFormats.begin(), opusFormats.end(), format) != opusFormats.end() && asksForInbandFec(params))
      return true;
  return false;
}

}  // namespace sorrel
