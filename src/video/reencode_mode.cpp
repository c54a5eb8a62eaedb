/*
 * Converts between option text and mode; both directions use the same three words, so each mode's
 * name parses back to that mode.
 */
#include "video/reencode_mode.h"

namespace video {

// Matching is exact and case-sensitive: "Auto" yields nullopt.
std::optional<ReencodeMode> parseReencodeMode(std::string_view text) {
  if (text == "auto") return ReencodeMode::Auto;
  if (text == "never") return ReencodeMode::Never;
  if (text == "always") return ReencodeMode::Always;
  return std::nullopt;
}

std::string_view reencodeModeName(ReencodeMode mode) {
  switch (mode) {
    case ReencodeMode::Auto:
      return "auto";
    case ReencodeMode::Never:
      return "never";
    case ReencodeMode::Always:
      return "always";
  }
  return "auto";
}

}  // namespace video
