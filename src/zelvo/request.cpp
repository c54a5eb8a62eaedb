/*
 * Header lookup and replacement for a request, by linear search that ignores case.
 */
#include "zelvo/request.h"

#include <algorithm>
#include <cctype>

namespace zelvo {

namespace {

bool sameName(const std::string& a, const std::string& b) {
  // Names of different length compare unequal. The unsigned char parameters keep bytes above 127
  // valid for tolower.
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](unsigned char x, unsigned char y) {
    return std::tolower(x) == std::tolower(y);
  });
}

}  // namespace

void Request::setHeader(const std::string& name, const std::string& value) {
  for (auto& [n, v] : header) {
    if (sameName(n, name)) {
      // The first spelling and position stay; only the value changes.
      v = value;
      return;
    }
  }
  header.emplace_back(name, value);
}

const std::string* Request::headerValue(const std::string& name) const {
  for (const auto& [n, v] : header)
    if (sameName(n, name)) return &v;
  return nullptr;
}

}  // namespace zelvo
