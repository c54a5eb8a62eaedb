#pragma once
// A Transport over bytes in memory, for tests, benchmarks and fuzz targets:
// reads come from `input` (at most `maxRead` bytes per read, to exercise
// boundaries), writes are collected in `output`.

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "rtmp/transport.h"

namespace rtmp {

class MemoryTransport final : public Transport {
 public:
  explicit MemoryTransport(std::span<const std::uint8_t> input, std::size_t maxRead = SIZE_MAX)
      : input_(input), maxRead_(maxRead) {}

  base::Result<std::size_t> readSome(std::span<std::uint8_t> out) override;
  base::Status writeAll(std::span<const std::uint8_t> bytes) override;
  void setDeadline(base::TimePoint deadline) override { deadline_ = deadline; }
  void close() override { closed_ = true; }
  void interrupt() override { closed_ = true; }

  const std::vector<std::uint8_t>& output() const { return output_; }
  std::vector<std::uint8_t> takeOutput() { return std::exchange(output_, {}); }
  std::size_t readOffset() const { return pos_; }
  base::TimePoint deadline() const { return deadline_; }
  bool closed() const { return closed_; }

 private:
  std::span<const std::uint8_t> input_;
  std::size_t maxRead_;
  std::size_t pos_ = 0;
  std::vector<std::uint8_t> output_;
  base::TimePoint deadline_ = base::kNoDeadline;
  bool closed_ = false;
};

}  // namespace rtmp
