// Host names from outside (a Host header, an origin, the name a cookie's domain or a link is
// built from): one rule, ParseHost, which every check of a host calls with the forms its
// caller takes. Never write a private copy: add a form here.
//
// A host is
//   - a name (RFC 1123): labels of letters, digits and "-", 1 to 63 characters each, neither
//     beginning nor ending with "-", joined by "."; at most 253 characters in all;
//   - an IPv4 address in dotted decimal ("127.0.0.1");
//   - where the caller takes it, an IPv6 address: in brackets ("[::1]"), or bare ("::1",
//     then no port follows);
// followed, where the caller takes it, by ":" and a port (1 to 65535, at most 5 digits).
// Nothing else: no blank, control byte, "/", "\", "@", "%", "_" or other character that could
// carry a path, a user, a second address or markup into what is built from the host.
#pragma once

#include <cstdint>
#include <string_view>

namespace quarn {

// The forms a caller takes besides a name and an IPv4 address (flags, or-ed).
enum THostForm : unsigned {
  hfPort = 1,         // ":<port>" may follow
  hfTrailingDot = 2,  // a name may end in one "." (its absolute form)
  hfIPv6 = 4,         // an IPv6 address in brackets
  hfBareIPv6 = 8,     // an IPv6 address without brackets (and without port)
};

enum class THostKind : uint8_t { Name, IPv4, IPv6 };

struct THostParts {
  // The host as compared: without the brackets of an IPv6 address and without the trailing
  // "." of a name. Points into the parsed text.
  std::string_view Host;
  THostKind Kind = THostKind::Name;
  // 0 when no port was given.
  int Port = 0;
};

// Whether `AText` is a host in one of the forms `AForms` allows; fills `AParts` when given
// and the text is one.
bool ParseHost(std::string_view AText, unsigned AForms, THostParts* AParts = nullptr);

inline bool IsValidHost(std::string_view AText, unsigned AForms) { return ParseHost(AText, AForms); }

}  // namespace quarn
