// The discovery responder. Clients on the local network find a running server by sending a
// UDP query to the multicast group 224.0.141.142, port 20004; the server answers the sender
// with its host name, an IPv4 address and its HTTP and HTTPS ports.
//
// Query (client to server):   byte 0 the type, 6; byte 1 N, the length of the text (bytes 2
//                             to 4 are not read); from byte 5 the N bytes of the text, which
//                             must equal the server's query text exactly. At most 512 bytes
//                             are read; bytes after the text are ignored.
// Reply (server to sender):   string components (4-byte little-endian length, then the
//                             bytes) of the query text, the host name and the address, then
//                             the HTTP port and the HTTPS port as 4-byte little-endian
//                             integers; no type byte; never over 1024 bytes.
//
// TBroadcastListener polls its socket on a TThreadTimer (period 1000 ms, readiness wait up to
// 1 s) and handles one datagram per tick. It answers only datagrams sent to the group
// (their destination address, IP_PKTINFO) by a sender on a network of the receiving
// interface or on loopback: a unicast query, or one from elsewhere, is not answered, so the
// responder reflects nothing to third parties and answers at most once a second. While the
// access control is "None", which serves callers on this machine only, or while the server
// listens on a loopback address only, the process's responder answers loopback senders
// only: a server that no other machine can reach does not announce itself to them.
//
// The group is joined on every IPv4 interface that is up, loopback included (joining on
// "any interface" means only the default route's on Linux). When the host name resolves
// only to loopback addresses (Debian's 127.0.1.1), the reply carries the address of the
// interface the query came in on.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace quarn {

class TThreadTimer;

inline constexpr std::string_view CMulticastGroupAddress = "224.0.141.142";
inline constexpr std::string_view cLocalAddress = "127.0.0.1";
inline constexpr uint16_t cBroadcastListenerPort = 20004;
inline constexpr uint8_t cBroadcastQueryType = 6;
inline constexpr size_t cBroadcastQueryBufferSize = 512;
inline constexpr size_t cBroadcastReplyLimit = 1024;

// The machine's host name (at most 256 bytes); empty when it cannot be read.
std::string GetLocalHost();
// The first IPv4 address the host name resolves to that is not a loopback address, in
// dotted decimal; the first loopback one when there is no other; cLocalAddress when the
// name or its addresses cannot be found.
std::string GetLocalAddress();
// The text's length as 4 bytes little-endian, then its bytes.
std::string GetStringMessageComponent(std::string_view AText);
// The value as 4 bytes little-endian.
std::string GetIntegerMessageComponent(int32_t AValue);
// The query text of a datagram; false when it is no query (shorter than 5 bytes, type not 6,
// shorter than the text it announces).
bool ReadBroadcastQuery(std::string_view ADatagram, std::string& AText);
// Whether a query from the IPv4 address `ASender` (network order), received on the
// interface `AIfIndex`, may be answered: from a loopback address always; from any other
// only when `ALoopbackOnly` is false and the sender is on a network of that interface.
bool DiscoverySenderAllowed(uint32_t ASender, int AIfIndex, bool ALoopbackOnly);
// Whether the access control in force serves callers on this machine only: the kind
// "None", or, while no kind is loaded yet, the kind the settings file names being "None"
// or missing.
bool AccessControlServesLoopbackOnly();
// Whether the address the server listens on (the launcher's QUARN_SERVED_ADDRESS) is a
// loopback one: "localhost", 127.0.0.0/8 or ::1 (in brackets or bare). Empty (a wildcard or
// not told) is not.
bool ServedAddressIsLoopback(std::string_view AServedAddress);
// The UDP port the process's responder listens on: cBroadcastListenerPort, the one clients
// query. The environment value QUARN_DISCOVERY_PORT (a port number, 1 to 65535) names
// another, so that runs of the tests on one machine keep to responders of their own; any
// other value is not used (the start logs it).
uint16_t DiscoveryListenerPort();
// What the process's responder asks for every query: the served address is a loopback one
// (ServedAddressIsLoopback of QUARN_SERVED_ADDRESS), or AccessControlServesLoopbackOnly.
bool DiscoveryServesLoopbackOnly();

class TBroadcastListener {
 public:
  // Starts at once on APort (20004 outside tests); a failure is logged and the responder
  // then answers nothing. `ALoopbackOnly`, asked for every query, says whether only
  // loopback senders are answered now (empty: never).
  TBroadcastListener(std::string AQueryMessage, int32_t ACustomPort, uint16_t APort = cBroadcastListenerPort,
                     std::function<bool()> ALoopbackOnly = {});
  // Stops the timer, waits for a datagram being handled, leaves the group and closes the
  // socket.
  ~TBroadcastListener();
  TBroadcastListener(const TBroadcastListener&) = delete;
  TBroadcastListener& operator=(const TBroadcastListener&) = delete;

  // The reply announcing AAddress (GetLocalAddress when empty).
  std::string GetBroadcastResponseMessage(const std::string& AAddress = {}) const;
  // The socket is open and the group joined on at least one interface.
  bool Listening() const { return FBroadcastSocket >= 0 && !FJoined.empty(); }
  // How many queries were answered.
  int Answered() const { return FAnswered.load(); }

 private:
  struct TJoined {
    int IfIndex;
    uint32_t Address;  // network order
  };

  void InitializeBroadcastListener(uint16_t APort);
  void HandleTimerMessage();
  void HandleDatagram();
  void CloseSocket();

  int FBroadcastSocket = -1;
  int FWakeFD = -1;  // an eventfd that ends a readiness wait at once when the responder stops
  std::unique_ptr<TThreadTimer> FSocketPollingTimer;
  const std::string FQueryMessage;
  const int32_t FCustomPort;
  const std::function<bool()> FLoopbackOnly;
  std::vector<TJoined> FJoined;
  // Per responder: set once destruction began, so a late tick handles nothing.
  std::atomic<int> FDestroyed{0};
  // Signalled while no datagram is being handled.
  std::mutex FHandlerLock;
  std::condition_variable FNotInHandler;
  bool FInHandler = false;
  std::atomic<int> FAnswered{0};
};

// The process's responder (started by the application's start, stopped by its stop); it
// answers loopback senders only while AccessControlServesLoopbackOnly.
void StartDiscoveryResponder(std::string_view AQueryMessage, int32_t ACustomPort);
void StopDiscoveryResponder();
// The running responder, or nullptr.
TBroadcastListener* DiscoveryResponder();

}  // namespace quarn
