/*
 * Bridges a webrtcbin data channel to C++ handlers. Signal callbacks copy each message and post it
 * to the event queue, whose thread looks up the current handler and calls it; sending goes
 * straight to the channel on the caller's thread. The mutex guards the handlers and the closed
 * flag.
 */
#include "sorrel/webrtc/gst_data_channel.h"

namespace sorrel::webrtc {

WebrtcbinDataChannel::WebrtcbinDataChannel(std::string label, GstWebRTCDataChannel* channel)
    : label_(std::move(label)), channel_(channel) {
  // The user data passed here is also the key by which close() removes all three handlers.
  g_signal_connect(channel_.get(), "on-message-data", G_CALLBACK(onMessageData), this);
  g_signal_connect(channel_.get(), "on-message-string", G_CALLBACK(onMessageString), this);
  g_signal_connect(channel_.get(), "on-open", G_CALLBACK(onOpen), this);
}

WebrtcbinDataChannel::~WebrtcbinDataChannel() { close(); }

void WebrtcbinDataChannel::close() {
  {
    std::lock_guard lk(mu_);
    // A second call does nothing, so the destructor may follow an explicit close().
    if (closed_) return;
    closed_ = true;
  }
  // Signals are disconnected first so that they add no more events; stop() then lets the queued
  // ones run. The mutex must be free here, because those events lock it.
  g_signal_handlers_disconnect_by_data(channel_.get(), this);
  messages_.stop();
}

base::Status WebrtcbinDataChannel::sendBinary(std::span<const std::uint8_t> message) {
  {
    std::lock_guard lk(mu_);
    if (closed_) return base::fail("data channel closed");
  }
  // g_bytes_new copies, so the caller's span need only last for this call.
  GBytesPtr bytes(g_bytes_new(message.data(), message.size()));
  GError* raw = nullptr;
  if (!gst_webrtc_data_channel_send_data_full(channel_.get(), bytes.get(), &raw)) {
    GErrorPtr error(raw);
    return base::fail(error ? std::string(error->message) : "data channel send failed");
  }
  return base::ok();
}

void WebrtcbinDataChannel::setMessageHandler(MessageHandler handler) {
  std::lock_guard lk(mu_);
  messageHandler_ = std::move(handler);
}

void WebrtcbinDataChannel::setOpenHandler(std::function<void()> handler) {
  std::lock_guard lk(mu_);
  openHandler_ = std::move(handler);
}

void WebrtcbinDataChannel::deliver(std::vector<std::uint8_t> message, bool binary) {
  messages_.post([this, message = std::move(message), binary] {
    MessageHandler handler;
    {
      std::lock_guard lk(mu_);
      // Called from a copy, outside the lock, so a handler may itself send or replace the handler.
      handler = messageHandler_;
    }
    if (handler) handler(message, binary);
  });
}

void WebrtcbinDataChannel::onMessageData(GstWebRTCDataChannel*, GBytes* data, gpointer self) {
  // Stays 0 when there is no data, which gives an empty message.
  gsize size = 0;
  const auto* bytes = static_cast<const std::uint8_t*>(data ? g_bytes_get_data(data, &size) : nullptr);
  static_cast<WebrtcbinDataChannel*>(self)->deliver(std::vector<std::uint8_t>(bytes, bytes + size), true);
}

void WebrtcbinDataChannel::onMessageString(GstWebRTCDataChannel*, gchar* text, gpointer self) {
  std::string_view view = text ? std::string_view(text) : std::string_view();
  static_cast<WebrtcbinDataChannel*>(self)->deliver(std::vector<std::uint8_t>(view.begin(), view.end()), false);
}

void WebrtcbinDataChannel::onOpen(GstWebRTCDataChannel*, gpointer self) {
  auto* channel = static_cast<WebrtcbinDataChannel*>(self);
  // Shares the queue with the messages, so the open handler never runs alongside the message
  // handler.
  channel->messages_.post([channel] {
    std::function<void()> handler;
    {
      std::lock_guard lk(channel->mu_);
      handler = channel->openHandler_;
    }
    if (handler) handler();
  });
}

}  // namespace sorrel::webrtc
