/*
 * Reads a streamid in one pass into a key and a publish flag, with no error for malformed text.
 */
#include "srt/stream_id.h"

namespace srtserver {

StreamId parseStreamId(std::string_view text) {
  constexpr std::string_view kKeyedPrefix = "#!::";
  if (text.substr(0, kKeyedPrefix.size()) != kKeyedPrefix) return {std::string(text), true};
  StreamId id;
  std::string_view rest = text.substr(kKeyedPrefix.size());
  while (!rest.empty()) {
    const std::size_t comma = rest.find(',');
    const std::string_view pair = rest.substr(0, comma);
    // After the last pair, npos + 1 would wrap to 0 and the loop would never end.
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const std::size_t eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    // Only the first '=' splits, so "r=a=b" gives the key "a=b"; a repeated name overwrites.
    const std::string_view name = pair.substr(0, eq), value = pair.substr(eq + 1);
    if (name == "r") id.key = std::string(value);
    if (name == "m") id.publishes = value == "publish";
  }
  return id;
}

}  // namespace srtserver
