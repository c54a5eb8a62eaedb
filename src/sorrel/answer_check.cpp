#include "sorrel/answer_check.h"

namespace sorrel {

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

}  // namespace sorrel
