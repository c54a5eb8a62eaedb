#pragma once
// The command line: "feedgate [flags] $API_KEY|$GUEST_LINK".

#include <functional>
#include <string>

#include "feedgate/settings.h"

namespace feedgate {

inline constexpr const char* kUsageLine = "feedgate [flags] $API_KEY|$GUEST_LINK";

// Receives the parsed settings; returns the process's exit status.
using RunAction = std::function<int(const Settings& settings)>;

// Parses argv into a Settings value and calls `action` with it. Returns the exit status:
// the action's, 0 for help, 2 for a command-line problem (after printing
// "Error: <reason>" and the usage text on standard error).
int runCommandLine(int argc, const char* const* argv, const RunAction& action);

// "feedgate 0.1.0 (<git description>)", what --version prints.
std::string versionText();

}  // namespace feedgate
