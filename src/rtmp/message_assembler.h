#pragma once
// Collects one message's body across chunks into a single buffer that is
// allocated once, at the message's first chunk, and handed out as a view.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"

namespace rtmp {

class MessageAssembler {
 public:
  void start(std::uint32_t length) {
    buf_ = std::make_shared<base::Buffer>(length);
    filled_ = 0;
  }
  std::uint32_t left() const { return buf_ ? static_cast<std::uint32_t>(buf_->size() - filled_) : 0; }
  // Room for the next `n` bytes (n <= left()); call commit(n) once written.
  std::span<std::uint8_t> tail(std::size_t n) { return std::span(*buf_).subspan(filled_, n); }
  void commit(std::size_t n) { filled_ += n; }
  bool complete() const { return buf_ && filled_ == buf_->size(); }
  // Hands the finished body over; the assembler is then idle.
  base::SharedBytes take() {
    std::shared_ptr<const base::Buffer> owner = std::move(buf_);
    buf_.reset();
    filled_ = 0;
    std::size_t size = owner->size();
    return base::SharedBytes(std::move(owner), 0, size);
  }

 private:
  std::shared_ptr<base::Buffer> buf_;
  std::size_t filled_ = 0;
};

}  // namespace rtmp
