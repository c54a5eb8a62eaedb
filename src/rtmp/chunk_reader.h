#pragma once
// Reads RTMP chunks (formats 0-3, extended timestamps) and reassembles them
// into messages, keeping the per-chunk-stream header state.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "base/result.h"
#include "rtmp/buffered_reader.h"
#include "rtmp/message.h"
#include "rtmp/message_assembler.h"

namespace rtmp {

inline constexpr std::uint32_t kDefaultChunkSize = 128;
inline constexpr std::size_t kMaxChunkStreams = 16;

class ChunkReader {
 public:
  // Called after every chunk with the number of bytes this reader consumed
  // so far; the acknowledgement logic hangs off it.
  using ChunkHook = std::function<base::Status(std::uint64_t bytesRead)>;

  explicit ChunkReader(BufferedReader& in);
  ChunkReader(const ChunkReader&) = delete;
  ChunkReader& operator=(const ChunkReader&) = delete;

  // Set Chunk Size from the peer; the top bit is reserved and 0 is taken as 1.
  void setChunkSize(std::uint32_t size);
  std::uint32_t chunkSize() const { return chunkSize_; }
  void setChunkHook(ChunkHook hook) { hook_ = std::move(hook); }
  // Longer messages fail with "MsgDataTooBig(%d)" at their first chunk.
  void setMaxMessageSize(std::uint32_t size) { maxMessageSize_ = size; }

  // Reads chunks until one message is complete.
  base::Result<Message> readMessage();

  std::uint64_t bytesRead() const { return in_.consumed() - startOffset_; }

 private:
  struct StreamState {
    std::uint32_t csid = 0;
    bool hadFormat0 = false;
    std::uint8_t lastFormat = 0;
    std::uint32_t timestamp = 0;
    std::uint32_t timeDelta = 0;
    std::uint32_t length = 0;
    std::uint8_t type = 0;
    std::uint32_t streamId = 0;
    bool hasExtended = false;
    std::uint32_t extended = 0;
    MessageAssembler body;
  };

  // One chunk; sets `done` when it completed the message of `state`.
  base::Result<StreamState*> readChunk(bool& done);
  base::Result<StreamState*> stateFor(std::uint32_t csid);
  base::Status readExtended(StreamState& s, std::uint32_t field, std::uint32_t& value);
  base::Status startMessage(StreamState& s);

  BufferedReader& in_;
  std::uint64_t startOffset_;
  std::uint32_t chunkSize_ = kDefaultChunkSize;
  std::uint32_t maxMessageSize_ = kMaxMessageSize;
  std::vector<StreamState> streams_;
  ChunkHook hook_;
};

}  // namespace rtmp
