#pragma once
// The stream key a publisher must give as its stream name. The comparison
// takes the same time whatever name is tried, so the key cannot be guessed
// piece by piece from how fast a wrong one is refused.

#include <array>
#include <cstdint>
#include <string_view>

namespace ingest {

class StreamKey {
 public:
  // An empty key accepts every stream name.
  explicit StreamKey(std::string_view key);

  bool required() const { return required_; }
  bool accepts(std::string_view streamName) const;

 private:
  using Digest = std::array<std::uint8_t, 32>;
  static Digest digest(std::string_view text);

  bool required_;
  Digest expected_{};  // of the key: the key itself is not kept
};

}  // namespace ingest
