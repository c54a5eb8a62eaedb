#include "ingest/stream_key.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

namespace ingest {

StreamKey::StreamKey(std::string_view key) : required_(!key.empty()) {
  if (required_) expected_ = digest(key);
}

// Both sides are hashed first, so neither the length of the name nor the
// place of its first difference changes the time of the comparison.
bool StreamKey::accepts(std::string_view streamName) const {
  if (!required_) return true;
  const Digest given = digest(streamName);
  return CRYPTO_memcmp(given.data(), expected_.data(), given.size()) == 0;
}

StreamKey::Digest StreamKey::digest(std::string_view text) {
  Digest out{};
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
  return out;
}

}  // namespace ingest
