#pragma once
// A video track that counts what is written through it into the bridge's
// figures (RTP packets and payload bytes out), then hands it on.

#include <memory>

#include "metrics/counters.h"
#include "rtp/rtp_writer.h"

namespace ingest {

class CountingWriter final : public rtp::RTPWriter {
 public:
  CountingWriter(std::shared_ptr<rtp::RTPWriter> inner, metrics::Counters& counters)
      : inner_(std::move(inner)), counters_(counters) {}

  base::Status WriteRTP(const rtp::Packet& packet) override {
    auto st = inner_->WriteRTP(packet);
    if (st) count(std::span<const rtp::Packet>(&packet, 1));
    return st;
  }

  std::optional<rtp::StreamIdentity> streamIdentity() const override { return inner_->streamIdentity(); }
  void setKeyFrameRequestHandler(std::function<void()> handler) override {
    inner_->setKeyFrameRequestHandler(std::move(handler));
  }

  base::Status WriteRTPBatch(std::span<const rtp::Packet> packets, std::size_t& written) override {
    auto st = inner_->WriteRTPBatch(packets, written);
    count(packets.first(written));
    return st;
  }

 private:
  void count(std::span<const rtp::Packet> sent) {
    std::uint64_t bytes = 0;
    for (const auto& p : sent) bytes += p.payload.size();
    metrics::Counters::add(counters_.rtpPacketsOut, sent.size());
    metrics::Counters::add(counters_.rtpBytesOut, bytes);
  }

  std::shared_ptr<rtp::RTPWriter> inner_;
  metrics::Counters& counters_;
};

}  // namespace ingest
