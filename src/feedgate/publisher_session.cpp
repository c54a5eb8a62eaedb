#include "feedgate/publisher_session.h"

#include <vector>

#include "base/log.h"
#include "feedgate/settings.h"
#include "h264/avcc.h"
#include "h264/decoder_config.h"
#include "h264/param_set_cache.h"

namespace feedgate {

namespace {

constexpr std::int64_t kNsPerMs = 1'000'000;

enum class Outcome { Continue, End };

class PublisherSession {
 public:
  PublisherSession(rtp::Stream& videoStream, VideoJitterBuffer& buffer)
      : videoStream_(videoStream), buffer_(buffer) {}

  Outcome handle(const rtmp::MediaPacket& p) {
    switch (p.kind) {
      case rtmp::kH264AccessUnit:
        return accessUnit(p);
      case rtmp::kH264DecoderConfig:
        if (auto st = h264::updateFromDecoderConfig(p.data.span(), cache_); !st) {
          base::log::Println("Failed to decode decoder-config:", st.error());
          return Outcome::End;
        }
        return Outcome::Continue;
      default:
        return Outcome::Continue;  // audio, metadata: read and dropped
    }
  }

 private:
  Outcome accessUnit(const rtmp::MediaPacket& p) {
    auto units = h264::splitAvcc(p.data);
    if (!units) {
      base::log::Println("Failed to decode packet:", units.error());
      return Outcome::End;
    }
    if (p.keyFrame) *units = h264::withParameterSets(std::move(*units), cache_);
    // The packetizer cannot fail, so there is no "error while encoding" path.
    packets_.clear();
    packetizer_.packetizeInto(*units, packets_);
    videoStream_.stamp(packets_, p.timeNs);
    for (auto& packet : packets_) {
      // A failed push means the jitter task has ended on a write error, which
      // it has logged; the session ends instead of waiting for a reader.
      if (!buffer_.Push(std::move(packet))) return Outcome::End;
    }
    return Outcome::Continue;
  }

  const h264::RtpPacketizer packetizer_;
  rtp::Stream& videoStream_;
  VideoJitterBuffer& buffer_;
  h264::ParamSetCache cache_;          // this session's own, empty at start
  std::vector<rtp::Packet> packets_;  // reused from one access unit to the next
};

}  // namespace

void runPublisherSession(rtmp::PacketReader& conn, rtp::Stream& videoStream,
                         const std::shared_ptr<rtp::RTPWriter>& videoTrack,
                         const JitterBufferFactory& newJitterBuffer) {
  base::log::Println("New rtmp-conn created");
  const std::int64_t delay = std::int64_t{jitterQueueLenMSFlag} * kNsPerMs;
  std::unique_ptr<VideoJitterBuffer> buffer = newJitterBuffer(videoTrack, delay);
  const std::uint16_t firstSequence = videoStream.nextSequenceNumber();
  {
    PublisherSession session(videoStream, *buffer);
    for (;;) {
      auto packet = conn.readPacket();
      if (!packet) {
        base::log::Println("Failed to read packet:", packet.error());
        break;
      }
      if (session.handle(*packet) == Outcome::End) break;
    }
  }
  buffer->Close();
  // The packets still held were dropped unsent: the next publisher's packets
  // carry on right after the last one written, so receivers see no loss.
  const auto last = buffer->lastWrittenSequence();
  videoStream.continueAt(last ? static_cast<std::uint16_t>(*last + 1) : firstSequence);
  conn.close();
}

}  // namespace feedgate
