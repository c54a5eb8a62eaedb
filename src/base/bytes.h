#pragma once
// A read-only view into bytes whose buffer is kept alive by shared ownership,
// so media payloads can travel from the RTMP message to the RTP packet without
// being copied.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace base {

using Buffer = std::vector<std::uint8_t>;

class SharedBytes {
 public:
  SharedBytes() = default;
  explicit SharedBytes(Buffer bytes)
      : owner_(std::make_shared<const Buffer>(std::move(bytes))),
        data_(owner_->data()),
        size_(owner_->size()) {}
  SharedBytes(std::shared_ptr<const Buffer> owner, std::size_t offset, std::size_t size)
      : owner_(std::move(owner)), data_(owner_->data() + offset), size_(size) {}

  const std::uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const std::uint8_t> span() const { return {data_, size_}; }
  std::uint8_t operator[](std::size_t i) const { return data_[i]; }

  // A view of [offset, offset+size) of this view, sharing the same owner.
  // The caller guarantees the range lies inside this view.
  SharedBytes sub(std::size_t offset, std::size_t size) const {
    SharedBytes s;
    s.owner_ = owner_;
    s.data_ = data_ + offset;
    s.size_ = size;
    return s;
  }

  const std::shared_ptr<const Buffer>& owner() const { return owner_; }

  // This view, or a copy of its bytes in a buffer of their own when it is a
  // small part of a large buffer: a view keeps its whole buffer alive, so a
  // few bytes kept for long must not pin megabytes.
  SharedBytes compacted() const {
    if (!owner_ || owner_->size() - size_ <= kPinnedSlack || size_ > owner_->size() / 2) return *this;
    return SharedBytes(Buffer(data_, data_ + size_));
  }
  // Bytes of a buffer a view may leave unused without being compacted.
  static constexpr std::size_t kPinnedSlack = 64 * 1024;

 private:
  std::shared_ptr<const Buffer> owner_;
  const std::uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace base
