#pragma once
// What the platform's answer says about the video and audio sections, read
// from its text before it is applied.

#include <string_view>

namespace sorrel {

// True when the answer's first video section is rejected (port 0). A text
// without a video section is left to the stack, which refuses it.
bool videoRejected(std::string_view sdp);

// True when the answer's first audio section, not rejected, has
// useinbandfec=1 in the fmtp of a payload type its rtpmap names Opus (RFC
// 7587): the viewer decodes Opus in-band FEC.
bool opusInbandFec(std::string_view sdp);

}  // namespace sorrel
