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
// and the bound is not applied (see TXApp::ProcessHttpRequest).
//
// The threads a request waits on before its headers are in are bounded by the header
// deadline of the web server (20 to 40 seconds), not by this share.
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

// One request of a sender under way, for as long as it lives. Taken() is false when the
// sender already had its share under way (and then nothing is counted).
class TSenderWorkerPlace {
 public:
  // An empty sender takes a place without any bound.
  explicit TSenderWorkerPlace(std::string ASender);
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
