/*
 * Binds each kind of GStreamer or GLib resource to the call that releases it, through stateless
 * functors used as unique_ptr deleters. A pointer put into one of the aliases must come with a
 * reference or allocation of its own; a borrowed one needs a ref or copy first, or it is released
 * twice. unique_ptr skips the deleter on null, so the functors do not test for it.
 */
#pragma once
// Owning smart pointers for GStreamer and GLib references. Internal to the
// webrtc folder.

#ifndef GST_USE_UNSTABLE_API
#define GST_USE_UNSTABLE_API  // the webrtc library marks its API unstable
#endif

#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <memory>

namespace sorrel::webrtc {

struct GObjectUnref {
  void operator()(gpointer p) const { g_object_unref(p); }
};
struct GstObjectUnref {
  void operator()(gpointer p) const { gst_object_unref(p); }
};
struct GstCapsUnref {
  void operator()(GstCaps* p) const { gst_caps_unref(p); }
};
// For structures nobody else owns. One that belongs to a promise, such as its reply, must stay a
// plain pointer, because its parent frees it.
struct GstStructureFree {
  void operator()(GstStructure* p) const { gst_structure_free(p); }
};
struct GstPromiseUnref {
  void operator()(GstPromise* p) const { gst_promise_unref(p); }
};
struct GstSdpMessageFree {
  void operator()(GstSDPMessage* p) const { gst_sdp_message_free(p); }
};
struct GstSessionDescriptionFree {
  void operator()(GstWebRTCSessionDescription* p) const { gst_webrtc_session_description_free(p); }
};
// For memory from GLib's allocator, such as strings that GLib functions return to the caller; the
// default delete would not match it.
struct GFreeDeleter {
  void operator()(gpointer p) const { g_free(p); }
};
struct GErrorFree {
  void operator()(GError* p) const { g_error_free(p); }
};
struct GBytesUnref {
  void operator()(GBytes* p) const { g_bytes_unref(p); }
};

// T is the element, pad or other GstObject type, while the deleter takes any pointer, so one
// functor serves them all.
template <typename T>
using GstPtr = std::unique_ptr<T, GstObjectUnref>;
template <typename T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;
using CapsPtr = std::unique_ptr<GstCaps, GstCapsUnref>;
using StructurePtr = std::unique_ptr<GstStructure, GstStructureFree>;
using PromisePtr = std::unique_ptr<GstPromise, GstPromiseUnref>;
using SdpMessagePtr = std::unique_ptr<GstSDPMessage, GstSdpMessageFree>;
using SessionDescriptionPtr = std::unique_ptr<GstWebRTCSessionDescription, GstSessionDescriptionFree>;
using GCharPtr = std::unique_ptr<gchar, GFreeDeleter>;
using GErrorPtr = std::unique_ptr<GError, GErrorFree>;
using GBytesPtr = std::unique_ptr<GBytes, GBytesUnref>;

}  // namespace sorrel::webrtc
