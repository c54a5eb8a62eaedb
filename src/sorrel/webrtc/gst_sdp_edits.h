#pragma once
// Edits webrtcbin cannot be asked for, made on the SDP message itself.
// Internal to the webrtc folder.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sorrel/webrtc/gst_ptr.h"

namespace sorrel::webrtc {

// Adds "a=rtcp-fb:<pt> <value>" for every value missing from a media section
// that carries `payloadType`, after its last rtcp-fb line for that type
// (or after its rtpmap line).
void addRtcpFeedback(GstSDPMessage* sdp, std::uint8_t payloadType, const std::vector<std::string>& values);

// Spells the encoding name of `payloadType`'s rtpmap lines as `name`
// (webrtcbin writes the caps' upper-case form).
void setRtpmapEncodingName(GstSDPMessage* sdp, std::uint8_t payloadType, const std::string& name);

// Offers or answers RTX (RFC 4588) for `payloadType` in the media section
// that carries it: format `rtxPayloadType` with "a=rtpmap:<rtx> rtx/<clock>"
// and "a=fmtp:<rtx> apt=<pt>" after the codec's lines, and, where the
// section announces `ssrc`, "a=ssrc-group:FID <ssrc> <rtxSsrc>" and the
// same ssrc attributes (cname, msid) for `rtxSsrc`.
void addRtx(GstSDPMessage* sdp, std::uint8_t payloadType, std::uint32_t clockRate, std::uint8_t rtxPayloadType,
            std::uint32_t ssrc, std::uint32_t rtxSsrc);

// The RTX payload type a media section pairs with `payloadType` ("a=rtpmap:<rtx>
// rtx/..." with "apt=<pt>" in its fmtp, and among the section's formats).
std::optional<std::uint8_t> rtxPayloadType(const GstSDPMedia* media, std::uint8_t payloadType);

// Takes every RTX format out of a media section (the format, its rtpmap,
// fmtp and rtcp-fb lines): webrtcbin is never told of RTX, whose requests
// the local tracks answer themselves.
void removeRtxFormats(GstSDPMessage* sdp);

// Adds "a=end-of-candidates" to the first media section if it has none.
void addEndOfCandidates(GstSDPMessage* sdp);

// The "a=setup" value of the first media section that has one.
std::optional<std::string> dtlsSetup(const GstSDPMessage* sdp);

// Sets "a=setup" to `role` in every media section that has the attribute.
void setDtlsSetup(GstSDPMessage* sdp, const std::string& role);

// A rejected section (port 0) may come without ICE and DTLS attributes
// (credentials, setup, fingerprint)
// (RFC 3264 section 6, RFC 8843), but webrtcbin 1.22 refuses a description
// where any section lacks them. Gives each such section the values of the
// bundle's tagged section (or of the first section that has them); the
// section stays rejected, so nothing negotiated changes.
void completeRejectedSections(GstSDPMessage* sdp);

// The first payload type a media section maps to `encoding` (compared
// without regard to case) at `clockRate` and, when not 0, `channels`.
std::optional<std::uint8_t> offeredPayloadType(const GstSDPMedia* media, const std::string& encoding,
                                               std::uint32_t clockRate, std::uint16_t channels);

// The media section with "a=mid:<mid>", or null.
const GstSDPMedia* mediaWithMid(const GstSDPMessage* sdp, const std::string& mid);

// The mids of the sections an offer disables (port 0 without "bundle-only").
std::vector<std::string> disabledMids(const GstSDPMessage* sdp);

// Answers the sections with these mids as rejected: port 0, "a=inactive",
// out of the BUNDLE group.
void rejectSections(GstSDPMessage* sdp, const std::vector<std::string>& mids);

inline constexpr const char* kRtpStreamIdUri = "urn:ietf:params:rtp-hdrext:sdes:rtp-stream-id";
inline constexpr const char* kMidUri = "urn:ietf:params:rtp-hdrext:sdes:mid";

// What a remote media section says of the simulcast we send (RFC 8853,
// RFC 8851): the rids of ours it receives, in our order, and the header
// extension ids it maps.
struct SimulcastAnswer {
  std::vector<std::string> rids;
  int ridExtensionId = -1;
  int midExtensionId = -1;  // -1: not mapped
};

// None unless the section's "a=simulcast" receives at least one of
// `offered` (an alternative of a stream, "~" marks it paused and it does not
// count) and maps the rtp-stream-id extension: without it a packet cannot
// say its layer. Where the section lists rids ("a=rid:<id> recv"), a rid
// it does not list is not received either.
std::optional<SimulcastAnswer> simulcastAnswer(const GstSDPMedia* media, const std::vector<std::string>& offered);

// Per media section: whether the remote side lets us send on it (port not
// 0, direction not "inactive" or "sendonly").
std::vector<bool> sendableSections(const GstSDPMessage* sdp);

}  // namespace sorrel::webrtc
