#pragma once
// Where the API key or guest link comes from: the positional argument, the
// environment (FEEDGATE_API_KEY) or a file (--api-key-file, "-" for standard
// input). The last two keep it out of the process list.

#include <cstdio>
#include <optional>
#include <string>

#include "base/result.h"

namespace feedgate {

inline constexpr const char* kApiKeyEnv = "FEEDGATE_API_KEY";

struct ApiKeySources {
  std::optional<std::string> argument;  // the first positional argument
  std::optional<std::string> env;       // FEEDGATE_API_KEY, when set and not empty
  std::optional<std::string> file;      // --api-key-file
};

// Exactly one source must be given. A file gives its first line (the line
// end and surrounding blanks taken off). The error texts name the sources,
// never what they hold.
base::Result<std::string> resolveApiKey(const ApiKeySources& sources, std::FILE* standardInput = stdin);

}  // namespace feedgate
