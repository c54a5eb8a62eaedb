#pragma once
// The reader's view of a parsed JSON value (nlohmann, insertion-ordered).

#include <string_view>

#include <nlohmann/json.hpp>

namespace tarnlink::detail {

using Json = nlohmann::ordered_json;

class JsonField {
 public:
  explicit JsonField(const Json& value) : value_(value) {}
  const Json& value() const { return value_; }

  // The member for `key` of an object: the exactly matching key if there is
  // one, otherwise the last key that matches without regard to ASCII letter
  // case; nullptr when none matches.
  const Json* member(std::string_view key) const;

 private:
  const Json& value_;
};

}  // namespace tarnlink::detail
