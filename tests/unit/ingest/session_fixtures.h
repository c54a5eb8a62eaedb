#pragma once
// What the publisher-session tests on recorded feeds share: the recorded
// RTMP sessions as media packets, a track whose receivers can ask for key
// frames and report their path, and a viewer's decoder for what was sent.

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "../h264/rtp_depacketizer.h"
#include "av/av_ptr.h"
#include "ingest/media_jitter_buffer.h"
#include "rtmp/memory_transport.h"
#include "rtmp/server_conn.h"

namespace pipelinetest {

using Bytes = std::vector<std::uint8_t>;

// The media packets of a recording in tests/data/rtmp.
inline std::vector<rtmp::MediaPacket> capturePackets(const std::string& name) {
  std::ifstream in(std::string(FEEDGATE_TESTDATA) + "/rtmp/" + name, std::ios::binary);
  Bytes bytes((std::istreambuf_iterator<char>(in)), {});
  rtmp::ServerConn conn(std::make_unique<rtmp::MemoryTransport>(bytes));
  std::vector<rtmp::MediaPacket> out;
  if (!conn.prepare(base::Clock::now() + std::chrono::seconds(15))) return out;
  while (auto p = conn.readPacket()) out.push_back(std::move(*p));
  return out;
}

// A video track whose receivers can ask for a key frame.
class RequestingTrack final : public ingest::WebrtcSender {
 public:
  base::Status writeRTP(const rtp::Packet& p) override {
    std::function<void()> due;
    {
      std::lock_guard lock(mu_);
      written_.push_back(p);
      if (p.marker && ++units_ == dueAt_) due = std::move(then_);
    }
    if (due) due();
    return {};
  }
  // `then` runs once, on the writing thread, after the `units`-th access
  // unit was written.
  void onWritten(int units, std::function<void()> then) {
    std::lock_guard lock(mu_);
    dueAt_ = units;
    then_ = std::move(then);
  }
  void setKeyFrameRequestHandler(std::function<void()> handler) override {
    std::lock_guard lock(mu_);
    handler_ = std::move(handler);
  }
  void requestKeyFrame() {
    std::lock_guard lock(mu_);
    if (handler_) handler_();
  }
  void setReceiverFeedbackHandler(std::function<void(const rtp::ReceiverFeedback&)> handler) override {
    std::lock_guard lock(mu_);
    feedback_ = std::move(handler);
  }
  bool report(const rtp::ReceiverFeedback& r) {
    std::lock_guard lock(mu_);
    if (feedback_) feedback_(r);
    return bool(feedback_);
  }
  std::vector<rtp::Packet> written() {
    std::lock_guard lock(mu_);
    return written_;
  }

 private:
  std::mutex mu_;
  std::function<void()> handler_;
  std::function<void(const rtp::ReceiverFeedback&)> feedback_;
  std::vector<rtp::Packet> written_;
  int units_ = 0;
  int dueAt_ = 0;
  std::function<void()> then_;
};


struct Picture {
  std::int64_t pts;
  Bytes luma;
};


// Each picture a viewer's decoder makes of `units` (their RTP timestamps as
// pts); `errors` counts what it refused or concealed.
inline std::vector<Picture> decodeAsViewer(const std::vector<h264test::AccessUnit>& units, int& errors) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  av::CodecContextPtr ctx(avcodec_alloc_context3(codec));
  ctx->thread_count = 1;
  ctx->err_recognition = AV_EF_EXPLODE;
  avcodec_open2(ctx.get(), codec, nullptr);
  av::PacketPtr pkt(av_packet_alloc());
  av::FramePtr frame(av_frame_alloc());
  std::vector<Picture> out;
  auto drain = [&] {
    while (avcodec_receive_frame(ctx.get(), frame.get()) == 0) {
      if (frame->decode_error_flags != 0) ++errors;
      Picture pic{frame->pts, {}};
      for (int y = 0; y < frame->height; ++y)
        pic.luma.insert(pic.luma.end(), frame->data[0] + y * frame->linesize[0],
                        frame->data[0] + y * frame->linesize[0] + frame->width);
      out.push_back(std::move(pic));
      av_frame_unref(frame.get());
    }
  };
  for (const auto& au : units) {
    Bytes annexB;
    for (const auto& u : au.units) {
      annexB.insert(annexB.end(), {0, 0, 0, 1});
      annexB.insert(annexB.end(), u.begin(), u.end());
    }
    av_new_packet(pkt.get(), static_cast<int>(annexB.size()));
    std::copy(annexB.begin(), annexB.end(), pkt->data);
    pkt->pts = au.timestamp;
    if (avcodec_send_packet(ctx.get(), pkt.get()) < 0) ++errors;
    av_packet_unref(pkt.get());
    drain();
  }
  avcodec_send_packet(ctx.get(), nullptr);
  drain();
  return out;
}

}  // namespace pipelinetest
