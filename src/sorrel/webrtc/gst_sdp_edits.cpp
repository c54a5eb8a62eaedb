#include "sorrel/webrtc/gst_sdp_edits.h"

#include <algorithm>
#include <cctype>
#include <sstream>
#include <string_view>

namespace sorrel::webrtc {

namespace {

bool hasFormat(const GstSDPMedia* media, const std::string& pt) {
  for (guint i = 0; i < gst_sdp_media_formats_len(media); ++i) {
    if (pt == gst_sdp_media_get_format(media, i)) return true;
  }
  return false;
}

bool valueFor(const GstSDPAttribute* attr, const char* key, const std::string& pt) {
  if (attr->key == nullptr || std::string_view(attr->key) != key || attr->value == nullptr) return false;
  std::string_view value(attr->value);
  // The space after the number is required: "96" matches "96 nack pli" but not "960 nack", which
  // merely starts with the same digits.
  return value.starts_with(pt) && value.size() > pt.size() && value[pt.size()] == ' ';
}

// Also for attributes without a value ("a=inactive").
bool hasAttribute(const GstSDPMedia* media, std::string_view key) {
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    if (attr->key != nullptr && key == attr->key) return true;
  }
  return false;
}

void insertAttribute(GstSDPMedia* media, gint index, const char* key, const std::string& value) {
  GstSDPAttribute attr;
  gst_sdp_attribute_set(&attr, key, value.c_str());
  gst_sdp_media_insert_attribute(media, index, &attr);  // takes the attribute's strings
}

}  // namespace

void addRtcpFeedback(GstSDPMessage* sdp, std::uint8_t payloadType, const std::vector<std::string>& values) {
  const std::string pt = std::to_string(payloadType);
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    // The getter returns the message's own section as const. Casting that away lets the edits land
    // in sdp itself rather than in a copy.
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    if (!hasFormat(media, pt)) continue;
    for (const auto& value : values) {
      const std::string line = pt + " " + value;
      gint after = -1;
      bool present = false;
      for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
        if (valueFor(attr, "rtcp-fb", pt)) {
          if (line == attr->value) present = true;
          after = static_cast<gint>(a);
        } else if (after < 0 && valueFor(attr, "rtpmap", pt)) {
          after = static_cast<gint>(a);
        }
      }
      if (present) continue;
      // With rtpmap at 3 and feedback at 4 and 5, the new line goes to 6. If the section has just
      // six attributes, 6 is its end and becomes -1. With no matching line at all, -1 is used from
      // the start.
      gint at = after < 0 ? -1 : after + 1;
      if (at >= static_cast<gint>(gst_sdp_media_attributes_len(media))) at = -1;  // -1 appends
      insertAttribute(media, at, "rtcp-fb", line);
    }
  }
}

void setRtpmapEncodingName(GstSDPMessage* sdp, std::uint8_t payloadType, const std::string& name) {
  const std::string pt = std::to_string(payloadType);
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (!valueFor(attr, "rtpmap", pt)) continue;
      // "<pt> <name>/<rate>[/<channels>]": only the name changes.
      std::string value(attr->value);
      // For "96 OPUS/48000/2" the name starts at 3 and the slash is at 7, so four characters are
      // swapped and "96 opus/48000/2" results. A value without a slash is left alone.
      const auto nameAt = pt.size() + 1;
      const auto slash = value.find('/', nameAt);
      if (slash == std::string::npos) continue;
      value.replace(nameAt, slash - nameAt, name);
      GstSDPAttribute replacement;
      gst_sdp_attribute_set(&replacement, "rtpmap", value.c_str());
      // The section takes over the replacement's strings and frees the old ones, so attr's value
      // must not be read after this. The number of attributes stays the same, which keeps the loop
      // index valid.
      gst_sdp_media_replace_attribute(media, a, &replacement);
    }
  }
}

namespace {

// The payload type an attribute value begins with ("96 H264/90000"), if any.
std::optional<std::uint8_t> leadingPayloadType(std::string_view value) {
  const auto space = value.find(' ');
  if (space == std::string_view::npos || space == 0 || space > 3) return std::nullopt;
  int pt = 0;
  for (char c : value.substr(0, space)) {
    if (c < '0' || c > '9') return std::nullopt;
    pt = pt * 10 + (c - '0');
  }
  if (pt > 127) return std::nullopt;
  return static_cast<std::uint8_t>(pt);
}

bool startsWithIgnoringCase(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() &&
         std::equal(prefix.begin(), prefix.end(), text.begin(),
                    [](unsigned char a, unsigned char b) { return std::tolower(a) == std::tolower(b); });
}

// The payload types a section maps to "rtx/...".
std::vector<std::uint8_t> rtxFormats(const GstSDPMedia* media) {
  std::vector<std::uint8_t> out;
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    if (attr->key == nullptr || std::string_view(attr->key) != "rtpmap" || attr->value == nullptr) continue;
    const std::string_view value(attr->value);
    const auto pt = leadingPayloadType(value);
    if (pt && startsWithIgnoringCase(value.substr(value.find(' ') + 1), "rtx/") &&
        hasFormat(media, std::to_string(*pt))) {
      out.push_back(*pt);
    }
  }
  return out;
}

// "apt=<n>" among the ';'-separated parameters of an fmtp value's rest.
std::optional<std::uint8_t> associatedPayloadType(std::string_view params) {
  while (!params.empty()) {
    const auto semicolon = params.find(';');
    std::string_view param = params.substr(0, semicolon);
    while (!param.empty() && param.front() == ' ') param.remove_prefix(1);
    if (param.starts_with("apt=")) {
      std::string digits(param.substr(4));
      digits.push_back(' ');
      return leadingPayloadType(digits);
    }
    if (semicolon == std::string_view::npos) break;
    params.remove_prefix(semicolon + 1);
  }
  return std::nullopt;
}

}  // namespace

void addRtx(GstSDPMessage* sdp, std::uint8_t payloadType, std::uint32_t clockRate, std::uint8_t rtxPayloadType,
            std::uint32_t ssrc, std::uint32_t rtxSsrc) {
  const std::string pt = std::to_string(payloadType);
  const std::string rtx = std::to_string(rtxPayloadType);
  const std::string ssrcText = std::to_string(ssrc) + " ";
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    if (!hasFormat(media, pt) || hasFormat(media, rtx)) continue;
    gst_sdp_media_add_format(media, rtx.c_str());
    gint afterCodec = -1;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (valueFor(attr, "rtpmap", pt) || valueFor(attr, "rtcp-fb", pt) || valueFor(attr, "fmtp", pt)) {
        afterCodec = static_cast<gint>(a);
      }
    }
    // Inserting at the end means appending (-1).
    const auto position = [media](gint at) {
      return at < 0 || at >= static_cast<gint>(gst_sdp_media_attributes_len(media)) ? -1 : at;
    };
    const gint at = afterCodec < 0 ? -1 : afterCodec + 1;
    insertAttribute(media, position(at), "rtpmap", rtx + " rtx/" + std::to_string(clockRate));
    insertAttribute(media, at < 0 ? -1 : position(at + 1), "fmtp", rtx + " apt=" + pt);
    // The media SSRC's attributes, repeated for the RTX SSRC after them.
    std::vector<std::string> rest;
    gint first = -1, last = -1;
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (attr->key == nullptr || std::string_view(attr->key) != "ssrc" || attr->value == nullptr) continue;
      const std::string_view value(attr->value);
      if (!value.starts_with(ssrcText)) continue;
      if (first < 0) first = static_cast<gint>(a);
      last = static_cast<gint>(a);
      rest.emplace_back(value.substr(ssrcText.size()));
    }
    if (first < 0) continue;
    gint insertAt = last + 1;
    for (const auto& r : rest) insertAttribute(media, position(insertAt++), "ssrc", std::to_string(rtxSsrc) + " " + r);
    insertAttribute(media, first, "ssrc-group", "FID " + std::to_string(ssrc) + " " + std::to_string(rtxSsrc));
  }
}

std::optional<std::uint8_t> rtxPayloadType(const GstSDPMedia* media, std::uint8_t payloadType) {
  const auto formats = rtxFormats(media);
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    if (attr->key == nullptr || std::string_view(attr->key) != "fmtp" || attr->value == nullptr) continue;
    const std::string_view value(attr->value);
    const auto pt = leadingPayloadType(value);
    if (!pt || std::find(formats.begin(), formats.end(), *pt) == formats.end()) continue;
    if (associatedPayloadType(value.substr(value.find(' ') + 1)) == payloadType) return pt;
  }
  return std::nullopt;
}

void removeRtxFormats(GstSDPMessage* sdp) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    for (std::uint8_t rtx : rtxFormats(media)) {
      const std::string pt = std::to_string(rtx);
      for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
        const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
        if (valueFor(attr, "rtpmap", pt) || valueFor(attr, "fmtp", pt) || valueFor(attr, "rtcp-fb", pt)) {
          gst_sdp_media_remove_attribute(media, a);
        }
      }
      for (guint f = gst_sdp_media_formats_len(media); f-- > 0;) {
        if (pt == gst_sdp_media_get_format(media, f)) gst_sdp_media_remove_format(media, f);
      }
    }
  }
}

void addEndOfCandidates(GstSDPMessage* sdp) {
  if (gst_sdp_message_medias_len(sdp) == 0) return;
  auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, 0));
  if (gst_sdp_media_get_attribute_val(media, "end-of-candidates") != nullptr) return;
  gst_sdp_media_add_attribute(media, "end-of-candidates", nullptr);
}

// Looks at media sections only: a setup attribute at session level gives nullopt, as does a
// message without sections.
std::optional<std::string> dtlsSetup(const GstSDPMessage* sdp) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const char* setup = gst_sdp_media_get_attribute_val(gst_sdp_message_get_media(sdp, m), "setup");
    if (setup != nullptr) return std::string(setup);
  }
  return std::nullopt;
}

void setDtlsSetup(GstSDPMessage* sdp, const std::string& role) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (attr->key == nullptr || std::string_view(attr->key) != "setup") continue;
      GstSDPAttribute replacement;
      gst_sdp_attribute_set(&replacement, "setup", role.c_str());
      gst_sdp_media_replace_attribute(media, a, &replacement);
    }
  }
}

void completeRejectedSections(GstSDPMessage* sdp) {
  const guint count = gst_sdp_message_medias_len(sdp);
  // The bundle's tag is the first mid of the group.
  std::string tag;
  if (const char* group = gst_sdp_message_get_attribute_val(sdp, "group"); group != nullptr) {
    std::string_view g(group);
    if (g.starts_with("BUNDLE ")) {
      // Drops the seven characters of "BUNDLE ". From "BUNDLE 0 1" the tag is "0"; with a single
      // mid, find returns npos and substr takes the whole rest.
      g.remove_prefix(7);
      tag = std::string(g.substr(0, g.find(' ')));
    }
  }
  // Ends as the tagged section if that one has an ice-ufrag, otherwise as the first section that
  // does. For "BUNDLE 1 0" with sections 0 and 1 both holding credentials, section 0 is noted
  // first and then replaced by 1.
  const GstSDPMedia* source = nullptr;
  for (guint m = 0; m < count; ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    if (gst_sdp_media_get_attribute_val(media, "ice-ufrag") == nullptr) continue;
    const char* mid = gst_sdp_media_get_attribute_val(media, "mid");
    if (!tag.empty() && mid != nullptr && tag == mid) {
      source = media;
      break;
    }
    if (source == nullptr) source = media;
  }
  if (source == nullptr) return;  // credentials at session level, or none at all: nothing to copy
  const bool sessionFingerprint = gst_sdp_message_get_attribute_val(sdp, "fingerprint") != nullptr;
  for (guint m = 0; m < count; ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    // A bundle-only section has port 0 without being rejected, so it is passed over. Skipping the
    // source also keeps the value pointers below valid, as they point into attributes that this
    // loop never changes.
    if (media == source || gst_sdp_media_get_port(media) != 0 || hasAttribute(media, "bundle-only")) continue;
    for (const char* key : {"ice-ufrag", "ice-pwd", "setup", "fingerprint"}) {
      if (gst_sdp_media_get_attribute_val(media, key) != nullptr) continue;
      // A session-level fingerprint already applies to each section, so no copy is needed.
      if (std::string_view(key) == "fingerprint" && sessionFingerprint) continue;
      const char* value = gst_sdp_media_get_attribute_val(source, key);
      if (value != nullptr) gst_sdp_media_add_attribute(media, key, value);
    }
  }
}

namespace {

// The size test comes first because std::equal would otherwise read past a shorter b. The lambda
// takes unsigned char since std::tolower is undefined for negative values.
bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           return std::tolower(x) == std::tolower(y);
         });
}

const char* midOf(const GstSDPMedia* media) { return gst_sdp_media_get_attribute_val(media, "mid"); }

}  // namespace

std::optional<std::uint8_t> offeredPayloadType(const GstSDPMedia* media, const std::string& encoding,
                                               std::uint32_t clockRate, std::uint16_t channels) {
  // Only rtpmap lines are compared, not fmtp. If an offer maps the same encoding, rate and
  // channels to several payload types, the first one in attribute order is returned.
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    if (attr->key == nullptr || std::string_view(attr->key) != "rtpmap" || attr->value == nullptr) continue;
    // "<pt> <name>/<rate>[/<channels>]"
    std::string_view value(attr->value);
    const auto space = value.find(' ');
    // At most three digits are let through, which keeps the sum below from overflowing; the range
    // check then cuts it to 127.
    if (space == std::string_view::npos || space == 0 || space > 3) continue;
    // Turns to -1 at the first non-digit and stays there, since later digits are added only while
    // it is not negative: "1x1" ends as -1, "111" as 111.
    int pt = 0;
    for (char c : value.substr(0, space)) {
      if (c < '0' || c > '9') pt = -1;
      if (pt >= 0) pt = pt * 10 + (c - '0');
    }
    if (pt < 0 || pt > 127) continue;
    std::string_view rest = value.substr(space + 1);
    const auto slash = rest.find('/');
    if (slash == std::string_view::npos || !equalsIgnoringCase(rest.substr(0, slash), encoding)) continue;
    rest.remove_prefix(slash + 1);
    const auto second = rest.find('/');
    const std::string rate(rest.substr(0, second));
    // A missing channel count means one: "PCMU/8000" gives 1, "opus/48000/2" gives 2. A caller
    // that passes 0 for channels accepts either.
    const std::uint16_t offeredChannels =
        second == std::string_view::npos ? 1 : static_cast<std::uint16_t>(std::atoi(std::string(rest.substr(second + 1)).c_str()));
    if (std::to_string(clockRate) != rate) continue;
    if (channels != 0 && offeredChannels != channels) continue;
    return static_cast<std::uint8_t>(pt);
  }
  return std::nullopt;
}

// The result points into sdp and lives no longer than the message. Sections without a mid never
// match.
const GstSDPMedia* mediaWithMid(const GstSDPMessage* sdp, const std::string& mid) {
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    const char* value = midOf(media);
    if (value != nullptr && mid == value) return media;
  }
  return nullptr;
}

// Sections without a mid cannot be named and are left out. The result has the form that
// rejectSections takes.
std::vector<std::string> disabledMids(const GstSDPMessage* sdp) {
  std::vector<std::string> out;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    if (gst_sdp_media_get_port(media) != 0 || hasAttribute(media, "bundle-only")) continue;
    if (const char* mid = midOf(media)) out.emplace_back(mid);
  }
  return out;
}

void rejectSections(GstSDPMessage* sdp, const std::vector<std::string>& mids) {
  if (mids.empty()) return;
  const auto listed = [&](const char* mid) {
    return mid != nullptr && std::find(mids.begin(), mids.end(), mid) != mids.end();
  };
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, m));
    if (!listed(midOf(media))) continue;
    gst_sdp_media_set_port_info(media, 0, 0);
    // Runs backwards so that a removal shifts only attributes already visited. The test comes
    // before the decrement, so the unsigned index stops at 0 without wrapping into the body.
    for (guint a = gst_sdp_media_attributes_len(media); a-- > 0;) {
      const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
      if (attr->key == nullptr) continue;
      const std::string_view key(attr->key);
      if (key == "sendrecv" || key == "sendonly" || key == "recvonly" || key == "inactive" || key == "bundle-only" ||
          key == "candidate" || key == "end-of-candidates") {
        gst_sdp_media_remove_attribute(media, a);
      }
    }
    // Added after the loop has removed each direction attribute, an earlier "inactive" included,
    // so the section ends with exactly one.
    gst_sdp_media_add_attribute(media, "inactive", nullptr);
  }
  for (guint a = 0; a < gst_sdp_message_attributes_len(sdp); ++a) {
    const GstSDPAttribute* attr = gst_sdp_message_get_attribute(sdp, a);
    if (attr->key == nullptr || std::string_view(attr->key) != "group" || attr->value == nullptr) continue;
    std::istringstream words(attr->value);
    std::string word, group;
    words >> word;
    if (word != "BUNDLE") continue;
    // The group is rebuilt from the mids that stay, in their old order: "BUNDLE 0 1 2" without 1
    // becomes "BUNDLE 0 2". If all are rejected, the bare word "BUNDLE" remains. Groups of other
    // kinds are not touched.
    group = word;
    while (words >> word) {
      if (!listed(word.c_str())) group += " " + word;
    }
    GstSDPAttribute replacement;
    gst_sdp_attribute_set(&replacement, "group", group.c_str());
    gst_sdp_message_replace_attribute(sdp, a, &replacement);
  }
}

// Gives one entry per section, false ones included, so an index here is the section's index in the
// message.
std::vector<bool> sendableSections(const GstSDPMessage* sdp) {
  std::vector<bool> out;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    const bool rejected = gst_sdp_media_get_port(media) == 0 && !hasAttribute(media, "bundle-only");
    // Directions are read from the remote side: its "sendonly" means it will not receive from us,
    // while its "recvonly" lets us send. A section without a direction attribute counts as
    // sendrecv, the SDP default.
    const bool silent = hasAttribute(media, "inactive") || hasAttribute(media, "sendonly");
    out.push_back(!rejected && !silent);
  }
  return out;
}

namespace {

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> out;
  for (std::size_t at = 0; at <= text.size();) {
    const std::size_t end = std::min(text.find(separator, at), text.size());
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The stream list after "recv" in an "a=simulcast" value ("recv f;h" or
// "send x recv f;~h").
std::string_view receivedStreams(std::string_view value) {
  const auto words = split(value, ' ');
  for (std::size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] == "recv") return words[i + 1];
  }
  return {};
}

// "<id>[/<direction>] <uri> ...": the id when the URI is `uri`.
std::optional<int> extensionId(std::string_view value, std::string_view uri) {
  const auto words = split(value, ' ');
  if (words.size() < 2 || words[1] != uri) return std::nullopt;
  const std::string_view id = words[0].substr(0, words[0].find('/'));
  if (id.empty() || id.size() > 2 || !std::all_of(id.begin(), id.end(), [](char c) { return std::isdigit(static_cast<unsigned char>(c)); })) {
    return std::nullopt;
  }
  const int n = std::stoi(std::string(id));
  // The one-byte form our packets use: ids 1 to 14 (RFC 8285).
  return n >= 1 && n <= 14 ? std::optional<int>(n) : std::nullopt;
}

}  // namespace

std::optional<SimulcastAnswer> simulcastAnswer(const GstSDPMedia* media, const std::vector<std::string>& offered) {
  std::vector<std::string_view> received;
  std::vector<std::string_view> listedRids;
  bool listsRids = false;
  SimulcastAnswer answer;
  for (guint a = 0; a < gst_sdp_media_attributes_len(media); ++a) {
    const GstSDPAttribute* attr = gst_sdp_media_get_attribute(media, a);
    if (attr->key == nullptr || attr->value == nullptr) continue;
    const std::string_view key(attr->key);
    const std::string_view value(attr->value);
    if (key == "simulcast") {
      for (std::string_view stream : split(receivedStreams(value), ';')) {
        for (std::string_view alternative : split(stream, ',')) {
          if (!alternative.empty() && alternative.front() != '~') received.push_back(alternative);
        }
      }
    } else if (key == "rid") {
      const auto words = split(value, ' ');
      if (words.size() >= 2 && words[1] == "recv") {
        listsRids = true;
        listedRids.push_back(words[0]);
      }
    } else if (key == "extmap") {
      if (auto id = extensionId(value, kRtpStreamIdUri)) answer.ridExtensionId = *id;
      if (auto id = extensionId(value, kMidUri)) answer.midExtensionId = *id;
    }
  }
  for (const auto& rid : offered) {
    const bool inList = std::find(received.begin(), received.end(), rid) != received.end();
    const bool described = !listsRids || std::find(listedRids.begin(), listedRids.end(), rid) != listedRids.end();
    if (inList && described) answer.rids.push_back(rid);
  }
  if (answer.rids.empty() || answer.ridExtensionId < 0) return std::nullopt;
  return answer;
}

}  // namespace sorrel::webrtc
