#pragma once

#include <string>

namespace feedgate {

// The run sequence; returns the exit status (some endings exit the process).
int rtmpServerExample(const std::string& argument, const std::string& apiEndpoint,
                      const std::string& userName, const std::string& roomID,
                      const std::string& rtmpListenAddr, const std::string& userID);

}  // namespace feedgate
