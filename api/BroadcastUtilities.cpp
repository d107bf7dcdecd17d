/*
 * Answers discovery queries sent to a UDP multicast group with this server's host name, address
 * and ports. A timer calls HandleTimerMessage, which waits briefly for a datagram, filters it by
 * destination, sender and query text, and sends at most one reply per call. Whether only loopback
 * senders are served is asked anew for each datagram that reached the group. The process keeps one
 * responder behind gvResponderLock: starting replaces it, stopping destroys it. Its destructor
 * wakes and ends the polling before it closes the descriptors, an order the handler relies on.
 */
#include "api/BroadcastUtilities.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "api/QuarnXApp.h"
#include "base/BackgroundThreads.h"
#include "base/CoreHelpers.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Manager.h"
#include "server/SystemServerImp.h"
#include "services/QuarnStart.h"

namespace quarn {

namespace {

// The longest that one handler call waits for a datagram; a write to FWakeFD ends the wait
// earlier.
constexpr int cPollMilliseconds = 1000;

// Reads errno at the moment of the call, so it belongs right after the failure, before another
// call can overwrite the value.
std::string ErrnoText() { return std::strerror(errno); }

bool IsLoopback(uint32_t AAddress) { return (ntohl(AAddress) >> 24) == 127; }

std::string DottedDecimal(uint32_t AAddress) {
  char text[INET_ADDRSTRLEN] = {};
  in_addr address{};
  address.s_addr = AAddress;
  return ::inet_ntop(AF_INET, &address, text, sizeof text) ? std::string(text) : std::string();
}

// Whether the sender is on a network of the interface (its IPv4 addresses and masks), or on
// loopback.
bool SenderIsNear(uint32_t ASender, int AIfIndex) {
  if (IsLoopback(ASender)) return true;
  ifaddrs* list = nullptr;
  // Without the interface list nothing can be compared, and the sender counts as not near.
  if (::getifaddrs(&list) != 0) return false;
  bool near = false;
  for (const ifaddrs* a = list; a && !near; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !a->ifa_netmask) continue;
    // An interface with several IPv4 addresses has several entries, so the loop goes on until one
    // of its networks matches.
    if (static_cast<int>(::if_nametoindex(a->ifa_name)) != AIfIndex) continue;
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr.s_addr;
    const uint32_t mask = reinterpret_cast<const sockaddr_in*>(a->ifa_netmask)->sin_addr.s_addr;
    near = (address & mask) == (ASender & mask);
  }
  ::freeifaddrs(list);
  return near;
}

// Guards the pointer below, not the work of the listener it points to.
std::mutex gvResponderLock;
std::unique_ptr<TBroadcastListener> gvResponder;

}  // namespace

std::string GetLocalHost() {
  // One byte more than gethostname may fill: a name cut off at 256 bytes need not be terminated,
  // and the last zero still ends it.
  char name[257] = {};
  if (::gethostname(name, 256) != 0) return {};
  return std::string(name, ::strnlen(name, 256));
}

// Prefers the first address of the host name that is not loopback, then the first loopback one,
// then cLocalAddress. The same constant is the answer when the name is unknown or does not
// resolve.
std::string GetLocalAddress() {
  const std::string host = GetLocalHost();
  if (host.empty()) return std::string(cLocalAddress);
  addrinfo hints{};
  hints.ai_family = AF_INET;
  // Naming one socket type keeps getaddrinfo from listing the same address once per type.
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0 || !found) return std::string(cLocalAddress);
  std::string loopback, other;
  for (const addrinfo* a = found; a; a = a->ai_next) {
    if (a->ai_family != AF_INET || !a->ai_addr) continue;
    const uint32_t address = reinterpret_cast<const sockaddr_in*>(a->ai_addr)->sin_addr.s_addr;
    if (!IsLoopback(address)) {
      other = DottedDecimal(address);
      break;
    }
    if (loopback.empty()) loopback = DottedDecimal(address);
  }
  ::freeaddrinfo(found);
  if (!other.empty()) return other;
  return loopback.empty() ? std::string(cLocalAddress) : loopback;
}

// Writes a byte count and then the text without a terminator: "abc" becomes 03 00 00 00 followed
// by its three characters.
std::string GetStringMessageComponent(std::string_view AText) {
  return GetIntegerMessageComponent(static_cast<int32_t>(AText.size())) + std::string(AText);
}

std::string GetIntegerMessageComponent(int32_t AValue) {
  const auto value = static_cast<uint32_t>(AValue);
  std::string bytes(4, '\0');
  // The low byte goes first whatever the machine's own order: 8080 is 0x1F90 and becomes 90 1F 00
  // 00. The unsigned copy keeps the shifts free of sign bits, so -1 becomes four FF bytes.
  for (int i = 0; i < 4; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
  return bytes;
}

bool ReadBroadcastQuery(std::string_view ADatagram, std::string& AText) {
  // Byte 0 is the type, byte 1 the text length, and the text starts at byte 5; bytes 2 to 4 are
  // not looked at. AText stays untouched when the query is refused.
  if (ADatagram.size() < 5 || static_cast<uint8_t>(ADatagram[0]) != cBroadcastQueryType) return false;
  const size_t length = static_cast<uint8_t>(ADatagram[1]);
  // A text of 3 bytes needs a datagram of at least 8. Longer ones are accepted and their tail is
  // ignored.
  if (ADatagram.size() < length + 5) return false;
  AText.assign(ADatagram.substr(5, length));
  return true;
}

// ---------------------------------------------------------------------------------------
// TBroadcastListener.

bool DiscoverySenderAllowed(uint32_t ASender, int AIfIndex, bool ALoopbackOnly) {
  // Loopback senders pass in both modes; for others ALoopbackOnly decides before the interfaces
  // are searched.
  if (IsLoopback(ASender)) return true;
  return !ALoopbackOnly && SenderIsNear(ASender, AIfIndex);
}

bool AccessControlServesLoopbackOnly() {
  const std::shared_ptr<TConnectionManager> connections = GetConnectionManager();
  // Until there is a connection manager the narrower answer holds.
  if (!connections) return true;
  // A manager in use decides by its class; the configured kind is consulted just when there is
  // none yet.
  if (const auto manager = connections->GetAccessControlManager())
    return dynamic_cast<const TAccessControlManager_None*>(manager.get()) != nullptr;
  // Stays empty if reading the configuration throws, and an empty kind counts as loopback only,
  // like "None".
  std::string kind;
  try {
    kind = ConfiguredAccessControlType();
  } catch (const std::exception& E) {
    Logger().Error(E, "The discovery responder cannot read the access control");
  }
  return kind.empty() || SameText(kind, cAccessControlType_None);
}

bool ServedAddressIsLoopback(std::string_view AServedAddress) {
  const std::string trimmed = Trim(AServedAddress);
  // A view into trimmed, which therefore has to live until the return.
  std::string_view address = trimmed;
  if (address.empty()) return false;
  // Removes the brackets of an IPv6 literal, so "[::1]" is tested as "::1"; the size test leaves
  // "[]" as it is.
  if (address.size() > 2 && address.front() == '[' && address.back() == ']') address = address.substr(1, address.size() - 2);
  return SameText(address, "localhost") || IsLoopbackIPAddress(address);
}

bool DiscoveryServesLoopbackOnly() {
  const char* served = std::getenv(cServedAddressVariable);
  // An unset variable is passed as empty text, which is not loopback, so the access control then
  // decides.
  return ServedAddressIsLoopback(served ? served : "") || AccessControlServesLoopbackOnly();
}

// A failed start does not throw a std::exception to the creator: it is logged, the descriptors are
// closed, and the object remains without a polling timer.
TBroadcastListener::TBroadcastListener(std::string AQueryMessage, int32_t ACustomPort, uint16_t APort,
                                       std::function<bool()> ALoopbackOnly)
    : FQueryMessage(std::move(AQueryMessage)), FCustomPort(ACustomPort), FLoopbackOnly(std::move(ALoopbackOnly)) {
  try {
    InitializeBroadcastListener(APort);
  } catch (const std::exception& E) {
    Logger().Error(E, "The discovery responder did not start");
    CloseSocket();
  }
}

TBroadcastListener::~TBroadcastListener() {
  int expected = 0;
  // Set before the wake-up, so that a handler roused from its poll sees the flag and returns
  // without reading.
  FDestroyed.compare_exchange_strong(expected, 1);
  if (FWakeFD >= 0) {
    // An eventfd takes an 8-byte number; a count above zero makes it readable, which ends a poll
    // already waiting.
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(FWakeFD, &one, sizeof one);
  }
  FSocketPollingTimer.reset();  // ends the timer thread
  {
    // A handler still running uses both descriptors, so they may be closed only after it has
    // cleared FInHandler.
    std::unique_lock<std::mutex> lock(FHandlerLock);
    FNotInHandler.wait(lock, [this] { return !FInHandler; });
  }
  CloseSocket();
}

// Serves the destructor and a constructor that failed halfway. Descriptors go back to -1 and the
// list is emptied, so a second call finds nothing to do.
void TBroadcastListener::CloseSocket() {
  if (FBroadcastSocket >= 0) {
    for (const TJoined& joined : FJoined) {
      ip_mreqn request{};
      ::inet_pton(AF_INET, std::string(CMulticastGroupAddress).c_str(), &request.imr_multiaddr);
      request.imr_address.s_addr = joined.Address;
      request.imr_ifindex = joined.IfIndex;
      ::setsockopt(FBroadcastSocket, IPPROTO_IP, IP_DROP_MEMBERSHIP, &request, sizeof request);
    }
    ::close(FBroadcastSocket);
    FBroadcastSocket = -1;
  }
  FJoined.clear();
  if (FWakeFD >= 0) {
    ::close(FWakeFD);
    FWakeFD = -1;
  }
}

// Throws at the first step that fails and leaves what it has opened in the fields, where the
// constructor's CloseSocket finds it.
void TBroadcastListener::InitializeBroadcastListener(uint16_t APort) {
  FBroadcastSocket = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (FBroadcastSocket < 0) throw std::runtime_error("socket: " + ErrnoText());
  const int on = 1;
  // IP_PKTINFO makes the kernel report the destination address and the receiving interface with
  // each datagram; HandleDatagram drops any that comes without them.
  if (::setsockopt(FBroadcastSocket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      ::setsockopt(FBroadcastSocket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0 ||
      ::setsockopt(FBroadcastSocket, IPPROTO_IP, IP_PKTINFO, &on, sizeof on) != 0)
    throw std::runtime_error("socket options: " + ErrnoText());

  // The group on every IPv4 interface that is up, loopback included.
  in_addr group{};
  ::inet_pton(AF_INET, std::string(CMulticastGroupAddress).c_str(), &group);
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) throw std::runtime_error("getifaddrs: " + ErrnoText());
  for (const ifaddrs* a = list; a; a = a->ifa_next) {
    if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET || !(a->ifa_flags & IFF_UP)) continue;
    const int index = static_cast<int>(::if_nametoindex(a->ifa_name));
    bool known = false;
    // The list has one entry per address, and the group is joined once per interface, so an index
    // already joined is passed over. Index 0 means that the name could not be resolved.
    for (const TJoined& joined : FJoined) known = known || joined.IfIndex == index;
    if (index == 0 || known) continue;
    ip_mreqn request{};
    request.imr_multiaddr = group;
    request.imr_address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
    request.imr_ifindex = index;
    // One interface that refuses the group is just logged; startup fails if none accepts it.
    if (::setsockopt(FBroadcastSocket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &request, sizeof request) == 0)
      FJoined.push_back({index, request.imr_address.s_addr});
    else
      Logger().Warn("The discovery responder cannot join the group on " + std::string(a->ifa_name) + ": " +
                    ErrnoText());
  }
  ::freeifaddrs(list);
  if (FJoined.empty()) throw std::runtime_error("the multicast group could not be joined on any interface");

  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(APort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(FBroadcastSocket, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0)
    throw std::runtime_error("bind to UDP port " + std::to_string(APort) + ": " + ErrnoText());
  // Created before the timer, because the handler polls it from its first run on.
  FWakeFD = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (FWakeFD < 0) throw std::runtime_error("eventfd: " + ErrnoText());

  // The last step that matters to the handler: from here on it may run on the timer's thread, so
  // the socket, the memberships and the wake descriptor must be complete.
  FSocketPollingTimer = std::make_unique<TThreadTimer>(1000);
  FSocketPollingTimer->SetOnTimer([this](TThreadTimer&) { HandleTimerMessage(); });
  Logger().Info("The discovery responder listens on UDP port " + std::to_string(APort) + " (" +
                std::to_string(FJoined.size()) + " interfaces)");
}

void TBroadcastListener::HandleTimerMessage() {
  if (FDestroyed.load() == 1) return;
  {
    // Changed under the lock that the destructor's wait uses, so the wait cannot miss the change.
    std::lock_guard<std::mutex> lock(FHandlerLock);
    FInHandler = true;
  }
  try {
    HandleDatagram();
  } catch (const std::exception& E) {
    // Caught here so that the code below still clears FInHandler; otherwise the destructor would
    // wait forever.
    Logger().Error(E, "TBroadcastListener");
  }
  {
    std::lock_guard<std::mutex> lock(FHandlerLock);
    FInHandler = false;
  }
  FNotInHandler.notify_all();
}

void TBroadcastListener::HandleDatagram() {
  if (FBroadcastSocket < 0) return;
  pollfd waits[2] = {{FBroadcastSocket, POLLIN, 0}, {FWakeFD, POLLIN, 0}};
  // Ends the call on a timeout, on a poll error and on a wake-up without a datagram. The flag is
  // read again because it may have been set during the wait.
  if (::poll(waits, 2, cPollMilliseconds) <= 0 || !(waits[0].revents & POLLIN) || FDestroyed.load() == 1) return;

  char buffer[cBroadcastQueryBufferSize];
  char control[CMSG_SPACE(sizeof(in_pktinfo))];
  sockaddr_in sender{};
  iovec io{buffer, sizeof buffer};
  msghdr message{};
  message.msg_name = &sender;
  message.msg_namelen = sizeof sender;
  message.msg_iov = &io;
  message.msg_iovlen = 1;
  message.msg_control = control;
  message.msg_controllen = sizeof control;
  // Poll can report a datagram that the kernel then discards; without MSG_DONTWAIT the read could
  // block and hold up the destructor.
  const ssize_t received = ::recvmsg(FBroadcastSocket, &message, MSG_DONTWAIT);
  if (received < 0 || sender.sin_family != AF_INET) return;

  const in_pktinfo* info = nullptr;
  for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c))
    if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
      info = reinterpret_cast<const in_pktinfo*>(CMSG_DATA(c));
  in_addr group{};
  ::inet_pton(AF_INET, std::string(CMulticastGroupAddress).c_str(), &group);
  // Only queries sent to the group, by a sender near the receiving interface.
  if (!info || info->ipi_addr.s_addr != group.s_addr) return;
  // Asked per datagram, so a change of access control takes effect without restarting the
  // responder. An empty function means no restriction.
  const bool loopbackOnly = FLoopbackOnly && FLoopbackOnly();
  if (!DiscoverySenderAllowed(sender.sin_addr.s_addr, info->ipi_ifindex, loopbackOnly)) return;

  std::string text;
  if (!ReadBroadcastQuery(std::string_view(buffer, static_cast<size_t>(received)), text) || text != FQueryMessage)
    return;
  // Looked up for each reply, so a changed host address shows in the next answer.
  std::string address = GetLocalAddress();
  // A host name known only as a loopback address: the address the client reached instead.
  if (IsLoopback(::inet_addr(address.c_str())) && info->ipi_spec_dst.s_addr != htonl(INADDR_ANY))
    address = DottedDecimal(info->ipi_spec_dst.s_addr);
  const std::string reply = GetBroadcastResponseMessage(address);
  // A reply above the limit is dropped whole, since a shortened one would break the
  // length-prefixed layout.
  if (reply.size() > cBroadcastReplyLimit) return;
  if (::sendto(FBroadcastSocket, reply.data(), reply.size(), 0, reinterpret_cast<const sockaddr*>(&sender),
               sizeof sender) == static_cast<ssize_t>(reply.size()))
    ++FAnswered;
}

// Three length-prefixed texts (query, host name, address) and two 4-byte ports: 20 bytes plus the
// texts, so texts of 5, 4 and 9 bytes give 38. A custom port other than 0 replaces the HTTP port
// and leaves the HTTPS port alone.
std::string TBroadcastListener::GetBroadcastResponseMessage(const std::string& AAddress) const {
  return GetStringMessageComponent(FQueryMessage) + GetStringMessageComponent(GetLocalHost()) +
         GetStringMessageComponent(AAddress.empty() ? GetLocalAddress() : AAddress) +
         GetIntegerMessageComponent(FCustomPort != 0 ? FCustomPort : GetActualHttpPort()) +
         GetIntegerMessageComponent(GetActualHttpsPort());
}

// ---------------------------------------------------------------------------------------
// The process's responder.

uint16_t DiscoveryListenerPort() {
  const char* value = std::getenv("QUARN_DISCOVERY_PORT");
  // Unset and empty both mean the default port, without a warning.
  if (!value || !*value) return cBroadcastListenerPort;
  char* end = nullptr;
  errno = 0;
  const long port = std::strtol(value, &end, 10);
  // strtol skips leading blanks and takes a sign, so the digit test refuses " 80" and "+80"; the
  // end pointer refuses "80x", and errno a number too large for long. 0 and 65536 fail the range.
  if (errno != 0 || *end != '\0' || !std::isdigit(static_cast<unsigned char>(*value)) || port < 1 || port > 65535) {
    Logger().Warn("QUARN_DISCOVERY_PORT \"" + std::string(value) +
                  "\" is no port number (1 to 65535): the discovery responder listens on UDP port " +
                  std::to_string(cBroadcastListenerPort));
    return cBroadcastListenerPort;
  }
  return static_cast<uint16_t>(port);
}

void StartDiscoveryResponder(std::string_view AQueryMessage, int32_t ACustomPort) {
  // The old responder is destroyed first, so its socket and timer are gone before the new one
  // binds.
  StopDiscoveryResponder();
  auto responder = std::make_unique<TBroadcastListener>(std::string(AQueryMessage), ACustomPort,
                                                        DiscoveryListenerPort(), &DiscoveryServesLoopbackOnly);
  {
    std::lock_guard<std::mutex> lock(gvResponderLock);
    // A listener that failed to start is stored too, since its constructor reports failure through
    // the log alone.
    gvResponder = std::move(responder);
  }
  // Its polling thread ends with the process's other threads, however the process ends.
  AddBackgroundThreadsStop("the discovery responder", &StopDiscoveryResponder);
}

void StopDiscoveryResponder() {
  // Moved out under the lock and destroyed after it is released: the destructor waits for the
  // polling to end, and other users of the lock need not wait with it. Without a responder the
  // call does nothing.
  std::unique_ptr<TBroadcastListener> responder;
  {
    std::lock_guard<std::mutex> lock(gvResponderLock);
    responder = std::move(gvResponder);
  }
  responder.reset();
}

// The pointer is borrowed: the lock covers reading it, not its use, and the next start or stop
// destroys the object.
TBroadcastListener* DiscoveryResponder() {
  std::lock_guard<std::mutex> lock(gvResponderLock);
  return gvResponder.get();
}

}  // namespace quarn
