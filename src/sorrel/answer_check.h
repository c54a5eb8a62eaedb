#pragma once
// What the platform's answer says about the video section, read from its
// text before it is applied.

#include <string_view>

namespace sorrel {

// True when the answer's first video section is rejected (port 0). A text
// without a video section is left to the stack, which refuses it.
bool videoRejected(std::string_view sdp);

}  // namespace sorrel
