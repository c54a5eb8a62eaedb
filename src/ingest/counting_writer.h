/*
 * Wraps another RTPWriter and counts after the inner write returns, so the observer hears only of
 * packets the inner writer reported as written. Stream identity and the two feedback handlers pass
 * straight through to the inner writer.
 */
#pragma once
// A video track that reports what is written through it (RTP packets and
// payload bytes out) to the session's observer, then hands it on.

#include <memory>

#include "ingest/session_observer.h"
#include "rtp/rtp_writer.h"

namespace ingest {

class CountingWriter final : public rtp::RTPWriter {
 public:
  CountingWriter(std::shared_ptr<rtp::RTPWriter> inner, SessionObserver& observer)
      : inner_(std::move(inner)), observer_(observer) {}

  base::Status writeRTP(const rtp::Packet& packet) override {
    auto st = inner_->writeRTP(packet);
    if (st) count(std::span<const rtp::Packet>(&packet, 1));
    return st;
  }

  std::optional<rtp::StreamIdentity> streamIdentity() const override { return inner_->streamIdentity(); }
  void setKeyFrameRequestHandler(std::function<void()> handler) override {
    inner_->setKeyFrameRequestHandler(std::move(handler));
  }
  void setReceiverFeedbackHandler(std::function<void(const rtp::ReceiverFeedback&)> handler) override {
    inner_->setReceiverFeedbackHandler(std::move(handler));
  }

  base::Status writeRTPBatch(std::span<const rtp::Packet> packets, std::size_t& written) override {
    auto st = inner_->writeRTPBatch(packets, written);
    // Counts the written prefix even when the batch failed: if 3 of 10 packets went out before an
    // error, those 3 are reported. The inner writer must leave written at no more than
    // packets.size().
    count(packets.first(written));
    return st;
  }

 private:
  void count(std::span<const rtp::Packet> sent) {
    std::uint64_t bytes = 0;
    for (const auto& p : sent) bytes += p.payload.size();
    observer_.rtpSent(sent.size(), bytes);
  }

  std::shared_ptr<rtp::RTPWriter> inner_;
  // Held by reference, so the observer must outlive this writer.
  SessionObserver& observer_;
};

}  // namespace ingest
