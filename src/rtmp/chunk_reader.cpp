/*
 * Turns the interleaved chunks of several chunk streams back into whole messages. readMessage()
 * calls readChunk() until one stream's body is complete; the partial bodies of other streams wait
 * in their StreamState. Each chunk is parsed as basic header, message header, optional extended
 * timestamp and body bytes, and fields that a shorter header omits are taken from the stream's
 * previous one.
 */
#include "rtmp/chunk_reader.h"

#include <algorithm>

#include "rtmp/wire.h"

namespace rtmp {

namespace {
constexpr std::uint32_t kExtendedMarker = 0xFFFFFF;
constexpr std::size_t kMessageHeaderSize[4] = {11, 7, 3, 0};
}  // namespace

// bytesRead() counts from this offset, leaving out whatever was read through `in` earlier.
ChunkReader::ChunkReader(BufferedReader& in) : in_(in), startOffset_(in.consumed()) {
  // Reserving the full limit means emplace_back() never reallocates, so StreamState pointers stay
  // valid.
  streams_.reserve(kMaxChunkStreams);
}

// With a size of 0, readChunk() would take no body bytes and a message would never finish.
void ChunkReader::setChunkSize(std::uint32_t size) { chunkSize_ = std::max<std::uint32_t>(size & 0x7FFFFFFFu, 1); }

base::Result<ChunkReader::StreamState*> ChunkReader::stateFor(std::uint32_t csid) {
  for (auto& s : streams_)
    if (s.csid == csid) return &s;
  if (streams_.size() >= kMaxChunkStreams) return base::fail("TooManyCsid");
  streams_.emplace_back();
  streams_.back().csid = csid;
  return &streams_.back();
}

base::Status ChunkReader::readExtended(StreamState& s, std::uint32_t field, std::uint32_t& value) {
  s.hasExtended = field == kExtendedMarker;
  if (!s.hasExtended) {
    value = field;
    return base::ok();
  }
  std::uint8_t b[4];
  if (auto st = in_.readFull(b); !st) return st;
  // Kept so that format-3 chunks can be checked for a repeated copy.
  s.extended = value = wire::u32be(b);
  return base::ok();
}

base::Status ChunkReader::startMessage(StreamState& s) {
  if (s.length > maxMessageSize_) return base::failf("MsgDataTooBig(%d)", s.length);
  s.body.start(s.length);
  return base::ok();
}

base::Result<ChunkReader::StreamState*> ChunkReader::readChunk(bool& done) {
  auto first = in_.readByte();
  if (!first) return tl::unexpected(first.error());
  // The top two bits are the format and the rest the stream id: 0xC3 is format 3 on stream 3. Ids
  // 0 and 1 announce one or two more bytes.
  unsigned format = *first >> 6;
  std::uint32_t csid = *first & 0x3F;
  if (csid == 0) {
    auto b = in_.readByte();
    if (!b) return tl::unexpected(b.error());
    csid = 64 + *b;
  } else if (csid == 1) {
    std::uint8_t b[2];
    if (auto st = in_.readFull(b); !st) return tl::unexpected(st.error());
    // The low byte comes first: 0x00 0x01 gives 64 + 0 + 256 = 320.
    csid = 64 + b[0] + 256u * b[1];
  }
  auto found = stateFor(csid);
  if (!found) return found;
  StreamState& s = **found;
  if (format != 0 && !s.hadFormat0) return base::failf("Type%dNoPrevChunk", int(format));
  // Only format 3 may continue an unfinished body; any other header would start a new message over
  // it.
  if (format != 3 && s.body.left() > 0) return base::failf("MsgDataLeft(%d)", s.body.left());

  std::uint8_t h[11];
  if (auto st = in_.readFull(std::span(h, kMessageHeaderSize[format])); !st) return tl::unexpected(st.error());
  switch (format) {
    case 0: {
      s.length = wire::u24be(h + 3);
      s.type = h[6];
      // The stream id is little-endian, unlike the other header fields.
      s.streamId = wire::u32le(h + 7);
      if (auto st = readExtended(s, wire::u24be(h), s.timestamp); !st) return tl::unexpected(st.error());
      s.hadFormat0 = true;
      if (auto st = startMessage(s); !st) return tl::unexpected(st.error());
      break;
    }
    case 1:
    case 2: {
      if (format == 1) {
        s.length = wire::u24be(h + 3);
        s.type = h[6];
      }
      if (auto st = readExtended(s, wire::u24be(h), s.timeDelta); !st) return tl::unexpected(st.error());
      s.timestamp += s.timeDelta;
      if (auto st = startMessage(s); !st) return tl::unexpected(st.error());
      break;
    }
    default: {
      // The extended timestamp is repeated on format-3 chunks by some
      // encoders and not by others: take the four bytes only when they match.
      if (s.hasExtended) {
        auto peeked = in_.peek(4);
        if (!peeked) return tl::unexpected(peeked.error());
        if (wire::u32be(peeked->data()) == s.extended) in_.skip(4);
      }
      if (s.body.left() == 0) {
        // A new message with the previous header; a delta repeats, an
        // absolute time stays.
        if (s.lastFormat != 0) s.timestamp += s.timeDelta;
        if (auto st = startMessage(s); !st) return tl::unexpected(st.error());
      }
      break;
    }
  }
  // Format 3 is not recorded, so a run of such messages keeps repeating the delta of the last real
  // header.
  if (format != 3) s.lastFormat = static_cast<std::uint8_t>(format);

  std::size_t n = std::min<std::size_t>(s.body.left(), chunkSize_);
  if (n > 0) {
    if (auto st = in_.readFull(s.body.extend(n)); !st) return tl::unexpected(st.error());
  }
  done = s.body.complete();
  // Runs once the body bytes are read, so the count covers the whole chunk; an error from the hook
  // ends the read.
  if (hook_) {
    if (auto st = hook_(bytesRead()); !st) return tl::unexpected(st.error());
  }
  return &s;
}

base::Result<Message> ChunkReader::readMessage() {
  for (;;) {
    bool done = false;
    auto s = readChunk(done);
    if (!s) return tl::unexpected(s.error());
    if (done) {
      StreamState& st = **s;
      return Message{st.type, st.timestamp, st.streamId, st.body.take(), st.csid};
    }
  }
}

}  // namespace rtmp
