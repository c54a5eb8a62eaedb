/*
 * Turns readable text, fragments and files into the byte vectors that the case tables are made of.
 * The helpers keep no state and return new vectors, so their results can be nested freely.
 */
#pragma once
// Small helpers to write byte cases readably.

#include <cctype>
#include <cstdint>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace rtmp::testing {

using Bytes = std::vector<std::uint8_t>;

// "02 00 0a" -> {0x02, 0x00, 0x0a}; spaces and '|' separate nothing.
inline Bytes hex(std::string_view text) {
  // Other characters are skipped too, so a 0x prefix does harm: "0x01" pairs the two zeros into 00
  // and drops the last digit.
  Bytes out;
  int hi = -1;
  for (char ch : text) {
    if (!std::isxdigit(static_cast<unsigned char>(ch))) continue;
    int v = std::isdigit(static_cast<unsigned char>(ch)) ? ch - '0' : (std::tolower(ch) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<std::uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

inline Bytes ascii(std::string_view s) { return Bytes(s.begin(), s.end()); }
inline Bytes fill(std::size_t n, std::uint8_t v) { return Bytes(n, v); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// A file that cannot be opened gives an empty vector, not an error.
inline Bytes readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace rtmp::testing
