#pragma once
// application/x-www-form-urlencoded bodies for the platform's requests.

#include <map>
#include <string>
#include <vector>

namespace zelvo {

using Form = std::map<std::string, std::vector<std::string>>;

// Escapes one key or value: letters, digits and - _ . ~ stay, a space becomes
// '+', every other byte becomes %XX with upper-case hex digits.
std::string escapeFormComponent(const std::string& text);

// key=value pairs joined by '&', keys in ascending byte order (std::map's
// order for std::string), a key repeated once per value. {} -> "".
std::string encodeForm(const Form& form);

}  // namespace zelvo
