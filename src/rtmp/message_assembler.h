#pragma once
// Collects one message's body across chunks into a single buffer that is
// reserved once, at the message's first chunk, and handed out as a view.
// The buffer is reserved at full size but filled in growing steps, so a
// header that announces a large message costs address space, not memory,
// until its bytes actually arrive.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "base/bytes.h"

namespace rtmp {

class MessageAssembler {
 public:
  void start(std::uint32_t length) {
    buf_ = std::make_shared<base::Buffer>();
    buf_->reserve(length);
    length_ = length;
    filled_ = 0;
  }
  std::uint32_t left() const { return buf_ ? static_cast<std::uint32_t>(length_ - filled_) : 0; }
  // The next `n` bytes of the body (n <= left()), to be filled by the caller.
  std::span<std::uint8_t> extend(std::size_t n) {
    std::size_t need = filled_ + n;
    if (need > buf_->size()) {
      // Within the reserved capacity: no reallocation, so views stay valid.
      buf_->resize(std::min<std::size_t>(length_, std::max({need, buf_->size() * 2, kGrowStep})));
    }
    auto out = std::span(*buf_).subspan(filled_, n);
    filled_ = need;
    return out;
  }
  bool complete() const { return buf_ && filled_ == length_; }
  // Hands the finished body over; the assembler is then idle.
  base::SharedBytes take() {
    std::shared_ptr<const base::Buffer> owner = std::move(buf_);
    buf_.reset();
    std::size_t size = owner->size();
    return base::SharedBytes(std::move(owner), 0, size);
  }

 private:
  static constexpr std::size_t kGrowStep = 64 * 1024;

  std::shared_ptr<base::Buffer> buf_;
  std::uint32_t length_ = 0;
  std::size_t filled_ = 0;
};

}  // namespace rtmp
