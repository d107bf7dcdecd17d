/*
 * Splits a text into host and port and accepts it only when the whole text fits a form the
 * caller's flags allow. ParseHost picks one of three branches, first by a leading bracket, then by
 * the number of colons, and each branch hands the host to a checker. Whatever follows the host
 * must then pass as a port, and the result reaches the caller last.
 */
#include "base/HostNames.h"

#include <arpa/inet.h>

#include <algorithm>
#include <string>

namespace quarn {

namespace {

constexpr size_t cMaxNameLength = 253;
constexpr size_t cMaxLabelLength = 63;
// The longest text of an IPv6 address (with an IPv4 tail), without brackets.
constexpr size_t cMaxIPv6Length = 45;

bool IsIPv6Address(std::string_view AText) {
  if (AText.empty() || AText.size() > cMaxIPv6Length) return false;
  in6_addr address{};
  return ::inet_pton(AF_INET6, std::string(AText).c_str(), &address) == 1;
}

bool IsIPv4Address(std::string_view AText) {
  if (AText.empty() || AText.size() > 15) return false;
  in_addr address{};
  return ::inet_pton(AF_INET, std::string(AText).c_str(), &address) == 1;
}

bool IsLetterOrDigit(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

bool IsName(std::string_view AText) {
  if (AText.empty() || AText.size() > cMaxNameLength) return false;
  size_t start = 0;
  while (true) {
    // Clamping npos to the end lets the last label take the same checks. In "a..b" the second
    // label starts and ends at 2, so it is empty and refused.
    const size_t dot = std::min(AText.find('.', start), AText.size());
    const std::string_view label = AText.substr(start, dot - start);
    if (label.empty() || label.size() > cMaxLabelLength || label.front() == '-' || label.back() == '-') return false;
    for (char c : label)
      if (!IsLetterOrDigit(c) && c != '-') return false;
    if (dot == AText.size()) return true;
    start = dot + 1;
  }
}

// One to five digits, 1 to 65535.
bool ParsePort(std::string_view AText, int& APort) {
  if (AText.empty() || AText.size() > 5) return false;
  int port = 0;
  for (char c : AText) {
    if (c < '0' || c > '9') return false;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return false;
  APort = port;
  return true;
}

}  // namespace

bool ParseHost(std::string_view AText, unsigned AForms, THostParts* AParts) {
  THostParts parts;
  std::string_view rest;  // what follows the host: empty, or ":<port>"
  if (!AText.empty() && AText.front() == '[') {
    if (!(AForms & hfIPv6)) return false;
    const size_t close = AText.find(']');
    if (close == std::string_view::npos) return false;
    parts.Host = AText.substr(1, close - 1);
    if (!IsIPv6Address(parts.Host)) return false;
    parts.Kind = THostKind::IPv6;
    rest = AText.substr(close + 1);
  } else if (std::count(AText.begin(), AText.end(), ':') > 1) {
    // An IPv6 address has at least two colons, a host with a port just one, so "1:2:3" lands here
    // and fails as an address.
    if (!(AForms & hfBareIPv6) || !IsIPv6Address(AText)) return false;
    parts.Host = AText;
    parts.Kind = THostKind::IPv6;
  } else {
    const size_t colon = std::min(AText.find(':'), AText.size());
    parts.Host = AText.substr(0, colon);
    rest = AText.substr(colon);
    // Tested before IsName, which would also accept dotted digits and leave the kind at Name.
    if (IsIPv4Address(parts.Host)) {
      parts.Kind = THostKind::IPv4;
    } else {
      if ((AForms & hfTrailingDot) && parts.Host.size() > 1 && parts.Host.back() == '.') parts.Host.remove_suffix(1);
      if (!IsName(parts.Host)) return false;
    }
  }
  if (!rest.empty()) {
    if (!(AForms & hfPort) || rest.front() != ':' || !ParsePort(rest.substr(1), parts.Port)) return false;
  }
  // Copied only on success, so a refused text leaves the caller's parts alone.
  if (AParts) *AParts = parts;
  return true;
}

}  // namespace quarn
