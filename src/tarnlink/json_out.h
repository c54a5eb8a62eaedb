#pragma once
// A compact JSON writer (no white space) with the escapes the platform
// expects: besides the standard ones, "<", ">", "&", U+2028 and U+2029 are
// written as \u003c, \u003e, \u0026, \u2028 and \u2029.

#include <cstdint>
#include <string>
#include <string_view>

namespace tarnlink::detail {

class JsonOut {
 public:
  void beginObject();
  void endObject();
  void beginArray();
  void endArray();
  void key(std::string_view name);
  void string(std::string_view text);
  void integer(std::int64_t value);
  void boolean(bool value);

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void separate();
  std::string out_;
  bool needComma_ = false;
};

// Appends `text` as a quoted JSON string. Bytes that are not valid UTF-8 are
// written as \ufffd, so the output is always valid JSON.
void appendJsonString(std::string& out, std::string_view text);

}  // namespace tarnlink::detail
