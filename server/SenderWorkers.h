// The web server's request threads that one sender may hold at once. A request holds a
// thread from the moment its headers are in until it is answered: while its body comes (as
// slowly as the body deadline lets it), while it runs and while its answer goes out. So that
// a few slow senders of one machine never hold every thread, a sender address (the client a
// trusted proxy names, else the peer: THttpRequest::ClientAddress) holds at most a share of
// them (SenderWorkerShare); a request past it is answered at once, before its body is read,
// with 503 and when to try again (cSenderBusyMessage).
//
// Under the access control "None" only callers on this machine are served, and each of them
// is the one local machine: there is no other sender that a share would keep threads for,
// and the bound is not applied (TSenderWorkerPlace::SenderOf, SenderHeadBegins). Nor is it to
// a trusted proxy's own requests (those that name no client): they may stand for every
// client behind it.
//
// A thread that reads a request's headers is held by the connection's peer already, before
// the headers can name a forwarded client: the host counts it under the peer while it reads
// them (SenderHeadBegins, SenderHeadEnds), in the same count, unless the peer is a trusted
// proxy (whose requests count under the clients it names once their headers are in). A
// connection whose peer has its share under way is read only as far as it has come already:
// headers that would have to be waited for end the connection at once, and headers that have
// come whole are answered with the 503 above.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace quarn {

// The environment variable in which the host names how many request threads the web
// server's process has (mod_quarn sets it).
inline constexpr std::string_view cWorkerThreadsVariable = "QUARN_WORKER_THREADS";
// That number (0 when unset or malformed).
int32_t HostWorkerThreads();

// The most requests one sender address may have under way at once with AWorkers request
// threads: a quarter of them, at least one; 0 (no bound) for fewer than two threads.
int32_t SenderWorkerShare(int32_t AWorkers);
// The share of this process: SenderWorkerShare(HostWorkerThreads()) unless set (tests:
// negative goes back to the host's).
int32_t ProcessSenderWorkerShare();
void SetProcessSenderWorkerShare(int32_t AShare);

inline constexpr const char* cSenderBusyMessage =
    "This address has as many requests under way as one address may have at once; send this one again when one of "
    "them has been answered.";
// The seconds after which a refused request may be sent again (Retry-After).
inline constexpr int32_t cSenderBusyRetrySeconds = 2;

// The requests under way of each sender address.
uint32_t SenderRequestsOf(const std::string& ASender);

// What the host does with a connection whose thread begins to read a request's headers.
enum TSenderHead : int32_t {
  shPeerHasItsShare = -1,  // read only what has come; nothing is counted
  shNotCounted = 0,        // no bound ("None", a trusted proxy, no share)
  shCounted = 1,           // counted under the peer until SenderHeadEnds
};
TSenderHead SenderHeadBegins(const std::string& APeer);
void SenderHeadEnds(const std::string& APeer);

// One request of a sender under way, for as long as it lives. Taken() is false when the
// sender already had its share under way (and then nothing is counted).
class TSenderWorkerPlace {
 public:
  // An empty sender takes a place without any bound.
  explicit TSenderWorkerPlace(std::string ASender);
  // The place of a request from the client AClient (THttpRequest::ClientAddress): without
  // any bound under "None", nor for a trusted proxy that names no client (its requests are
  // those of all the clients behind it).
  static std::string SenderOf(std::string AClient);
  ~TSenderWorkerPlace();
  TSenderWorkerPlace(const TSenderWorkerPlace&) = delete;
  TSenderWorkerPlace& operator=(const TSenderWorkerPlace&) = delete;
  bool Taken() const { return FTaken; }

 private:
  std::string FSender;
  bool FTaken = false;
  bool FCounted = false;
};

}  // namespace quarn
