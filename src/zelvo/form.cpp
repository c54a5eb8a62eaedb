/*
 * Builds a form body by escaping keys and values separately, so the '&' and '=' put between them
 * cannot be confused with data.
 */
#include "zelvo/form.h"

namespace zelvo {

namespace {

bool keptAsIs(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.' || c == '~';
}

}  // namespace

std::string escapeFormComponent(const std::string& text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned, so that the shift gives a valid table index for high bytes: 0xE9 splits into 14 and
  // 9 and becomes %E9.
  for (unsigned char c : text) {
    if (keptAsIs(c)) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string encodeForm(const Form& form) {
  std::string out;
  for (const auto& [key, values] : form) {
    const std::string k = escapeFormComponent(key);
    // A key without values adds nothing, not even "key=".
    for (const auto& value : values) {
      if (!out.empty()) out.push_back('&');
      out += k;
      out.push_back('=');
      out += escapeFormComponent(value);
    }
  }
  return out;
}

}  // namespace zelvo
