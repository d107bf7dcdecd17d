// A discovery port of the test program's own: the responders it starts (its own and, through
// QUARN_DISCOVERY_PORT, which the launched server passes on, the server's) listen on a UDP
// port that no socket held when the program began, instead of the product's 20004. The
// responders of a test run beside this one (on 20004 or on ports of their own) then neither
// answer this program's queries nor receive them.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

namespace quarn::test_support {

// A UDP port that no socket holds now (0 when none could be had).
inline uint16_t FreeUdpPort() {
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t len = sizeof a;
  uint16_t port = 0;
  if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (s >= 0) ::close(s);
  return port;
}

// The program's discovery port, chosen (and put in QUARN_DISCOVERY_PORT) at the first call;
// 0 when no port could be had.
inline uint16_t ProgramDiscoveryPort() {
  static const uint16_t port = [] {
    const uint16_t p = FreeUdpPort();
    if (p != 0) ::setenv("QUARN_DISCOVERY_PORT", std::to_string(p).c_str(), 1);
    return p;
  }();
  return port;
}

}  // namespace quarn::test_support
