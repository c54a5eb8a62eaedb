#pragma once
// A webrtcbin data channel. Messages arrive on webrtcbin's SCTP thread and
// are handed to the message handler on a thread of our own. Internal to the
// webrtc folder.

#include <mutex>
#include <string>

#include "sorrel/webrtc/event_queue.h"
#include "sorrel/webrtc/gst_ptr.h"
#include "sorrel/webrtc/peer_connection.h"

namespace sorrel::webrtc {

class WebrtcbinDataChannel final : public DataChannel {
 public:
  // Takes the reference to `channel`.
  WebrtcbinDataChannel(std::string label, GstWebRTCDataChannel* channel);
  ~WebrtcbinDataChannel() override;

  const std::string& label() const override { return label_; }
  base::Status sendBinary(std::span<const std::uint8_t> message) override;
  void setMessageHandler(MessageHandler handler) override;
  void setOpenHandler(std::function<void()> handler) override;

  // Disconnects from the channel and ends the message thread.
  void close();

 private:
  static void onMessageData(GstWebRTCDataChannel*, GBytes* data, gpointer self);
  static void onMessageString(GstWebRTCDataChannel*, gchar* text, gpointer self);
  static void onOpen(GstWebRTCDataChannel*, gpointer self);
  void deliver(std::vector<std::uint8_t> message, bool binary);

  const std::string label_;
  GObjectPtr<GstWebRTCDataChannel> channel_;
  std::mutex mu_;
  MessageHandler messageHandler_;
  std::function<void()> openHandler_;
  bool closed_ = false;
  // Bounded: a handler that stalls loses messages instead of growing memory.
  EventQueue messages_{256};
};

}  // namespace sorrel::webrtc
