// Percent-encoding of query-string values for the tests' requests: every byte but letters,
// digits and "-_.~" becomes "%" and two upper-case hexadecimal digits.
#pragma once

#include <cctype>
#include <string>

namespace quarn::test_support {

inline std::string Encoded(const std::string& AText) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : AText) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace quarn::test_support
