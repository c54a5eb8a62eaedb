#pragma once
// SEI messages that belong to the content rather than to the source's coding
// (user data: captions, timecodes, our benchmark's send times) travel with
// their picture through the re-encoder. The rest (buffering period, picture
// timing, recovery points) describe the source's bitstream and are dropped.

#include <cstdint>
#include <span>

namespace video {

// `nal` is a whole NAL unit, header byte included. True for an SEI whose
// first message is user data, registered (ITU-T T.35) or unregistered.
bool isCarriedSei(std::span<const std::uint8_t> nal);

}  // namespace video
