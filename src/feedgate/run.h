#pragma once

#include "feedgate/settings.h"

namespace feedgate {

// The run sequence; returns the exit status (some endings exit the process).
int runBridge(const Settings& settings);

}  // namespace feedgate
