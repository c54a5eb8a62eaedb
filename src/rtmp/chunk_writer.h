#pragma once
// Writes messages as chunks: a format-0 chunk, then format-3 continuations of
// up to the writing chunk size.

#include <cstdint>
#include <span>

#include "base/result.h"
#include "rtmp/buffered_writer.h"

namespace rtmp {

class ChunkWriter {
 public:
  explicit ChunkWriter(BufferedWriter& out) : out_(out) {}
  ChunkWriter(const ChunkWriter&) = delete;
  ChunkWriter& operator=(const ChunkWriter&) = delete;

  void setChunkSize(std::uint32_t size) { chunkSize_ = size == 0 ? 1 : size; }
  std::uint32_t chunkSize() const { return chunkSize_; }

  base::Status writeMessage(std::uint32_t csid, std::uint8_t type, std::uint32_t streamId,
                            std::uint32_t timestamp, std::span<const std::uint8_t> body);
  base::Status flush() { return out_.flush(); }

 private:
  base::Status writeBasicHeader(unsigned format, std::uint32_t csid);

  BufferedWriter& out_;
  std::uint32_t chunkSize_ = 128;
};

}  // namespace rtmp
