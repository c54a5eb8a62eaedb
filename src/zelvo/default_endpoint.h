#pragma once

namespace zelvo {

// The platform's public REST API base URL; the command line's default too.
inline constexpr const char* kDefaultAPIEndpoint = "https://api.zelvo.example";

}  // namespace zelvo
