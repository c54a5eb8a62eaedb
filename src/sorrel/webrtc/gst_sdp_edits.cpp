#include "sorrel/webrtc/gst_sdp_edits.h"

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
      const auto nameAt = pt.size() + 1;
      const auto slash = value.find('/', nameAt);
      if (slash == std::string::npos) continue;
      value.replace(nameAt, slash - nameAt, name);
      GstSDPAttribute replacement;
      gst_sdp_attribute_set(&replacement, "rtpmap", value.c_str());
      gst_sdp_media_replace_attribute(media, a, &replacement);
    }
  }
}

void addEndOfCandidates(GstSDPMessage* sdp) {
  if (gst_sdp_message_medias_len(sdp) == 0) return;
  auto* media = const_cast<GstSDPMedia*>(gst_sdp_message_get_media(sdp, 0));
  if (gst_sdp_media_get_attribute_val(media, "end-of-candidates") != nullptr) return;
  gst_sdp_media_add_attribute(media, "end-of-candidates", nullptr);
}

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
      g.remove_prefix(7);
      tag = std::string(g.substr(0, g.find(' ')));
    }
  }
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
    if (media == source || gst_sdp_media_get_port(media) != 0 || hasAttribute(media, "bundle-only")) continue;
    for (const char* key : {"ice-ufrag", "ice-pwd", "setup", "fingerprint"}) {
      if (gst_sdp_media_get_attribute_val(media, key) != nullptr) continue;
      if (std::string_view(key) == "fingerprint" && sessionFingerprint) continue;
      const char* value = gst_sdp_media_get_attribute_val(source, key);
      if (value != nullptr) gst_sdp_media_add_attribute(media, key, value);
    }
  }
}

std::vector<bool> sendableSections(const GstSDPMessage* sdp) {
  std::vector<bool> out;
  for (guint m = 0; m < gst_sdp_message_medias_len(sdp); ++m) {
    const GstSDPMedia* media = gst_sdp_message_get_media(sdp, m);
    const bool rejected = gst_sdp_media_get_port(media) == 0 && !hasAttribute(media, "bundle-only");
    const bool silent = hasAttribute(media, "inactive") || hasAttribute(media, "sendonly");
    out.push_back(!rejected && !silent);
  }
  return out;
}

}  // namespace sorrel::webrtc
