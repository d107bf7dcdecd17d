// Small helpers shared by the runtime extensions' own files (SystemExt*.cpp); not for
// the rest of Quarn, which calls the functions of SystemExt.h.
#pragma once

#include <charconv>
#include <string>
#include <string_view>

#include "base/SystemExt.h"
#include "base/TextForms.h"  // AsciiLower, AsciiUpper, DecodeUtf8

namespace quarn::sysext_helpers {

inline bool IsBlankOrControl(char c) { return static_cast<unsigned char>(c) <= 32; }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }

inline int Sign(long long v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }

// Appends the decimal digits of `v`.
inline void AppendUInt(std::string& out, unsigned long long v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

[[noreturn]] inline void RaiseConvert(const char* pattern, std::string_view arg) {
  // `pattern` holds one "%s".
  std::string msg;
  std::string_view pat(pattern);
  size_t at = pat.find("%s");
  msg.append(pat.substr(0, at));
  msg.append(arg);
  msg.append(pat.substr(at + 2));
  throw EConvertError(std::move(msg));
}

}  // namespace quarn::sysext_helpers

namespace quarn {
using namespace sysext_helpers;
}  // namespace quarn
