#pragma once
// The conference client's logger: every level to standard output, framed as
// "SORREL [LEVEL] <text>\n". A text that ends in its own line feed is thus
// followed by an empty line.

#include <string>
#include <string_view>

#include "base/logger.h"

namespace sorrel {

class StdoutLogger final : public base::Logger {
 public:
  // One write(2) per line, so lines from several threads never mix.
  void write(base::LogLevel level, std::string_view text) override;
};

// The framed line, as written.
std::string frameLogLine(base::LogLevel level, std::string_view text);

}  // namespace sorrel
