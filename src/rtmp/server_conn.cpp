/*
 * Takes one connection from handshake to media packets over a single transport, whose deadline
 * bounds first the whole preparation and then each message. A successful prepare must come first;
 * after it the owner either reads packets or refuses the publish, and the role found in the
 * command exchange decides which status goes out. Messages are unpacked into a small queue that
 * readPacket empties before it reads again.
 */
#include "rtmp/server_conn.h"

#include "rtmp/flv_tag.h"
#include "rtmp/handshake.h"

namespace rtmp {

ServerConn::ServerConn(std::unique_ptr<Transport> transport, std::chrono::milliseconds silenceLimit)
    : transport_(std::move(transport)), silenceLimit_(silenceLimit), reader_(*transport_), writer_(*transport_) {}

ServerConn::~ServerConn() { close(); }

void ServerConn::close() { transport_->close(); }

base::Status ServerConn::prepare(base::TimePoint deadline) {
  transport_->setDeadline(deadline);
  // Gathers the early returns, so that one place below closes the connection on failure.
  auto run = [&]() -> base::Status {
    if (auto st = serverHandshake(reader_, writer_); !st) return st;
    channel_.emplace(reader_, writer_);
    channel_->setMaxMessageSize(kMaxPreparingMessageSize);
    auto info = runCommandExchange(*channel_);
    if (!info) return tl::unexpected(info.error());
    // The small limit covers the command exchange only; media messages may need the full one.
    channel_->setMaxMessageSize(kMaxMessageSize);
    info_ = std::move(*info);
    return base::ok();
  };
  auto st = run();
  if (!st) {
    close();
    return st;
  }
  transport_->setDeadline(base::kNoDeadline);
  prepared_ = true;
  return base::ok();
}

void ServerConn::refusePublish() {
  // Best effort: the publisher may be gone already; it is closed either way.
  if (prepared_ && !statusSent_ && info_.role == StreamInfo::Role::Publisher) {
    (void)sendPublishRefusal(*channel_, info_);
    statusSent_ = true;
  }
  // Makes a later readPacket fail at its first check.
  prepared_ = false;
  close();
}

base::Result<MediaPacket> ServerConn::readPacket() {
  if (!prepared_) return base::fail("rtmp: connection not prepared");
  if (!statusSent_) {
    auto st = info_.role == StreamInfo::Role::Publisher ? sendPublishStatus(*channel_, info_)
                                                        : sendPlayStatus(*channel_, info_);
    if (!st) return tl::unexpected(st.error());
    statusSent_ = true;
  }
  // A player would only hold ingest: nothing is ever sent to it.
  if (info_.role == StreamInfo::Role::Player) return base::fail("players are not served");
  // A message may yield no packets, hence the loop. With two queued, next_ goes 0, 1, 2, and the
  // third call refills.
  while (next_ == pending_.size()) {
    pending_.clear();
    next_ = 0;
    // Set afresh per message; control messages handled inside the channel, such as pings, don't
    // extend it.
    const auto deadline = base::Clock::now() + silenceLimit_;
    transport_->setDeadline(deadline);
    auto msg = channel_->readMessage();
    if (!msg) {
      // The clock tells a timeout from other read errors.
      if (base::Clock::now() >= deadline)
        return base::failf("no complete RTMP message for %d s",
                           static_cast<int>(std::chrono::duration_cast<std::chrono::seconds>(silenceLimit_).count()));
      return tl::unexpected(msg.error());
    }
    // Commands after publish (the encoder's own teardown) and anything else
    // that is not media are skipped.
    appendMediaPackets(*msg, pending_);
  }
  return std::move(pending_[next_++]);
}

}  // namespace rtmp
