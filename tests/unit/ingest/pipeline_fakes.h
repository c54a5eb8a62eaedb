#pragma once
// Fakes for the video pipeline tests: a scripted jitter ticker, a recording
// sender and a scripted RTMP packet reader.

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "base/channel.h"
#include "ingest/media_jitter_buffer.h"
#include "rtmp/packet_reader.h"

namespace pipelinetest {

// A unit of one packet, at the packet's RTP timestamp.
inline ingest::MediaUnit unitOf(rtp::Packet p) {
  ingest::MediaUnit u;
  u.clock = p.timestamp;
  u.packets.push_back(std::move(p));
  return u;
}

// Runs jitterLoop without a clock: the script says what happens next, 'P' a
// unit taken from the queue, 'T' a tick. When the script runs out, the
// queue counts as closed.
class ScriptedTicker final : public ingest::JitterTicker {
 public:
  explicit ScriptedTicker(std::string script) : script_(std::move(script)) {}
  Event wait(base::Channel<ingest::MediaUnit>& queue, std::optional<ingest::MediaUnit>& unit) override {
    if (at_ >= script_.size()) return Event::Closed;
    if (script_[at_++] == 'T') {
      ++ticks_;
      return Event::Tick;
    }
    unit = queue.tryPop();
    EXPECT_TRUE(unit.has_value()) << "script wants a unit the test did not push";
    return unit ? Event::Unit : Event::Closed;
  }
  void stop() override { stopped_ = true; }
  int ticks() const { return ticks_; }
  bool stopped() const { return stopped_; }
  std::size_t consumed() const { return at_; }

 private:
  std::string script_;
  std::size_t at_ = 0;
  int ticks_ = 0;
  bool stopped_ = false;
};

// In a thread: every unit is followed by a tick, and the queue's close is
// noticed only once it is drained. What gets written is then fixed by the
// units alone, not by timing.
// `unitSizes`, when given, gets the packet count of every unit taken (read
// it once the buffer is closed: the task has ended then).
class TickPerUnit final : public ingest::JitterTicker {
 public:
  explicit TickPerUnit(std::shared_ptr<std::vector<std::size_t>> unitSizes = nullptr)
      : unitSizes_(std::move(unitSizes)) {}
  Event wait(base::Channel<ingest::MediaUnit>& queue, std::optional<ingest::MediaUnit>& unit) override {
    if (tickDue_) {
      tickDue_ = false;
      return Event::Tick;
    }
    unit = queue.pop();
    if (!unit) return Event::Closed;
    if (unitSizes_) unitSizes_->push_back(unit->packets.size());
    tickDue_ = true;
    return Event::Unit;
  }

 private:
  std::shared_ptr<std::vector<std::size_t>> unitSizes_;
  bool tickDue_ = false;
};

struct Written {
  rtp::Packet packet;
  int tick;  // the tick (1-based) during which it was written
};

// Records what it is given; fails the write numbered failOn (1-based).
class RecordingSender final : public ingest::WebrtcSender {
 public:
  explicit RecordingSender(const ScriptedTicker* ticker = nullptr, int failOn = 0)
      : ticker_(ticker), failOn_(failOn) {}
  base::Status writeRTP(const rtp::Packet& p) override {
    std::lock_guard lk(mu_);
    ++attempts_;
    if (failOn_ != 0 && attempts_ >= failOn_) return base::fail("track closed");
    written_.push_back({p, ticker_ ? ticker_->ticks() : 0});
    return {};
  }
  std::vector<Written> written() const {
    std::lock_guard lk(mu_);
    return written_;
  }
  int attempts() const {
    std::lock_guard lk(mu_);
    return attempts_;
  }

 private:
  const ScriptedTicker* ticker_;
  int failOn_;
  mutable std::mutex mu_;
  int attempts_ = 0;
  std::vector<Written> written_;
};

// Serves the given packets, then an error (default: end of file), or frames
// for ever when `endless` is set.
class ScriptedReader final : public rtmp::PacketReader {
 public:
  explicit ScriptedReader(std::vector<rtmp::MediaPacket> packets, std::string endError = "EOF")
      : packets_(packets.begin(), packets.end()), endError_(std::move(endError)) {}
  base::Result<rtmp::MediaPacket> readPacket() override {
    ++reads;
    if (closed) return base::fail("use of closed network connection");
    if (packets_.empty()) {
      if (endless) return endless();
      return base::fail(endError_);
    }
    auto p = packets_.front();
    packets_.pop_front();
    return p;
  }
  void close() override { ++closes; closed = true; }

  std::function<rtmp::MediaPacket()> endless;
  int reads = 0;
  int closes = 0;
  bool closed = false;

 private:
  std::deque<rtmp::MediaPacket> packets_;
  std::string endError_;
};

// The texts of the application log lines in `captured` (stderr), in order.
inline std::vector<std::string> logTexts(const std::string& captured) {
  std::regex line(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n)");
  std::vector<std::string> out;
  for (std::sregex_iterator it(captured.begin(), captured.end(), line), end; it != end; ++it)
    out.push_back((*it)[1]);
  return out;
}

inline rtp::Packet packetAt(std::uint32_t timestamp, std::uint16_t seq) {
  rtp::Packet p;
  p.timestamp = timestamp;
  p.sequenceNumber = seq;
  p.payloadType = 96;
  return p;
}

}  // namespace pipelinetest
