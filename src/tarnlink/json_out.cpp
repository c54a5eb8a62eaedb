/*
 * Builds compact JSON text by appending to one string. Each key, value or opening bracket first
 * calls separate, which writes a comma if an element came before it at the same level; needComma_
 * carries that fact from call to call. Nesting is not tracked, so the caller must pair begin and
 * end calls and give a key before each object member. Keys and strings both go through
 * appendJsonString, which decodes the UTF-8 to decide what to escape.
 */
#include "tarnlink/json_out.h"

#include <array>

namespace tarnlink::detail {

namespace {

constexpr char kHex[] = "0123456789abcdef";

void appendU16Escape(std::string& out, std::uint32_t unit) {
  out += "\\u";
  out += kHex[(unit >> 12) & 0xf];
  out += kHex[(unit >> 8) & 0xf];
  out += kHex[(unit >> 4) & 0xf];
  out += kHex[unit & 0xf];
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when the
// bytes there are not one (overlong forms, surrogates and values above
// U+10FFFF are not valid).
std::size_t utf8SequenceLength(std::string_view s, std::uint32_t& codePoint) {
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  std::size_t n;
  std::uint32_t cp;
  if (c < 0x80) {
    codePoint = c;
    return 1;
  } else if ((c & 0xe0) == 0xc0) {
    n = 2;
    cp = c & 0x1f;
  } else if ((c & 0xf0) == 0xe0) {
    n = 3;
    cp = c & 0x0f;
  } else if ((c & 0xf8) == 0xf0) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xc0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3f);
  }
  // Smallest code point that needs n bytes, indexed by n. C3 A9 decodes to 0xE9, at least 0x80,
  // and is accepted; C0 80 decodes to 0 and is refused as overlong.
  static constexpr std::array<std::uint32_t, 5> kMin = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return 0;
  codePoint = cp;
  return n;
}

}  // namespace

void appendJsonString(std::string& out, std::string_view text) {
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    std::size_t n = utf8SequenceLength(text.substr(i), cp);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<':
      case '>':
      case '&':
      case 0x2028:
      case 0x2029: appendU16Escape(out, cp); break;
      default:
        if (cp < 0x20)
          appendU16Escape(out, cp);
        else
          out.append(text.substr(i, n));
    }
    i += n;
  }
  out += '"';
}

// For {"a":1,"b":2}, the value 1 sets the flag, key b writes the comma and clears it, and 2
// follows the colon without one.
void JsonOut::separate() {
  if (needComma_) out_ += ',';
  needComma_ = false;
}

void JsonOut::beginObject() {
  separate();
  out_ += '{';
}

void JsonOut::endObject() {
  out_ += '}';
  needComma_ = true;
}

void JsonOut::beginArray() {
  separate();
  out_ += '[';
}

void JsonOut::endArray() {
  out_ += ']';
  needComma_ = true;
}

void JsonOut::key(std::string_view name) {
  separate();
  appendJsonString(out_, name);
  out_ += ':';
}

void JsonOut::string(std::string_view text) {
  separate();
  appendJsonString(out_, text);
  needComma_ = true;
}

void JsonOut::integer(std::int64_t value) {
  separate();
  out_ += std::to_string(value);
  needComma_ = true;
}

void JsonOut::boolean(bool value) {
  separate();
  out_ += value ? "true" : "false";
  needComma_ = true;
}

}  // namespace tarnlink::detail
