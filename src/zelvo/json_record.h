#pragma once
// Decoding of JSON answers into records that already hold values: a key that
// is present replaces its field, an absent key leaves the field alone.

#include <cstddef>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace zelvo {

// A record doRequest can decode an answer into.
class JsonRecord {
 public:
  virtual ~JsonRecord() = default;
  // Merges one decoded JSON value into the record. Fields may already have
  // been written when it fails.
  virtual base::Status mergeJson(const nlohmann::json& value) = 0;
};

// Bounds on one answer, checked while parsing so that a hostile body cannot
// make the decoder hold much more than the body itself.
inline constexpr std::size_t kMaxJsonDepth = 128;
inline constexpr std::size_t kMaxJsonValues = std::size_t{1} << 18;

// Parses the first JSON value of `body` (anything after it is not looked at)
// and merges it into `target`. Errors carry the decoder's text.
base::Status decodeRecord(std::string_view body, JsonRecord& target);

// The parsing half of decodeRecord.
base::Result<nlohmann::json> parseFirstValue(std::string_view body);

}  // namespace zelvo
