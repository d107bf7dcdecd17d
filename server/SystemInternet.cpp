/*
 * Sends outgoing HTTP requests through libcurl and decides which targets a proxied call may reach.
 * A transfer leases a handle, sets the common options, runs, and collects its outcome in a
 * TTransfer that the callbacks fill; the flags in it then choose the error text. One path gathers
 * the reply in a string, the other streams a body in and the answer out to a waiting response.
 * Proxied targets are checked first by URL origin, then by resolved address as a socket is opened.
 * Time-outs, reuse and target lists are process-wide; the kept handle and the proxy mark belong to
 * the thread. Monitor messages and a port probe complete it.
 */
#include "server/SystemInternet.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <ifaddrs.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemXML.h"
#include "base/TextForms.h"
#include "server/SystemServer.h"

namespace quarn {

namespace {

// ---------------------------------------------------------------------------------------
// Settings.

std::atomic<bool> gConnectionReuse{true};
// Both time-outs are in milliseconds and are read when a transfer is set up, so a change touches
// later calls and not one already running.
std::atomic<uint32_t> gConnectTimeout{cDefaultTimeout};
std::atomic<uint32_t> gReadTimeout{cReadTimeout};

// ---------------------------------------------------------------------------------------
// libcurl handles.

// One handle per thread, kept between calls so that its connections are reused.
struct TThreadHandle {
  // Null until the thread's first lease with reuse on, and again after a lease with reuse off.
  CURL* Handle = nullptr;
  // Runs when the thread ends, which also closes the connections the handle kept.
  ~TThreadHandle() {
    if (Handle) curl_easy_cleanup(Handle);
  }
};
thread_local TThreadHandle tThreadHandle;

// The handle of one call: the thread's (reset to defaults, its connections kept) or, with
// reuse off, a new one that is freed after the call.
class TCurlLease {
 public:
  // With reuse on, a thread may hold one lease at a time: a second one would reset the handle that
  // the first is still using.
  TCurlLease() {
    if (gConnectionReuse.load(std::memory_order_relaxed)) {
      if (tThreadHandle.Handle)
        curl_easy_reset(tThreadHandle.Handle);
      else
        tThreadHandle.Handle = curl_easy_init();
      FHandle = tThreadHandle.Handle;
    } else {
      // Reuse was switched off since this thread's last call. A thread can only drop its own
      // handle, so the others keep theirs until their next lease.
      if (tThreadHandle.Handle) {
        curl_easy_cleanup(tThreadHandle.Handle);
        tThreadHandle.Handle = nullptr;
      }
      // FOwned is set on this path alone, which is how the destructor knows that the handle is not
      // the thread's.
      FHandle = FOwned = curl_easy_init();
    }
    // The destructor does not run after a throw here, but nothing leaks: a null FHandle means that
    // no handle was made.
    if (!FHandle) throw EHttpTransportError("Cannot create the HTTP client");
  }
  ~TCurlLease() {
    if (FOwned) curl_easy_cleanup(FOwned);
  }
  // A copy would free FOwned a second time.
  TCurlLease(const TCurlLease&) = delete;
  TCurlLease& operator=(const TCurlLease&) = delete;
  CURL* Get() const { return FHandle; }

 private:
  // Borrowed from the thread's holder, or the same pointer as FOwned.
  CURL* FHandle = nullptr;
  CURL* FOwned = nullptr;
};

struct TSlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using TSlist = std::unique_ptr<curl_slist, TSlistDeleter>;

// Appends one header line, which libcurl copies. On failure curl_slist_append returns null and
// leaves the old list as it was, so the list still owns it when bad_alloc is thrown. On success it
// returns the head, which for a non-empty list is the pointer already owned: without release(),
// reset() would free the list just extended.
void AddHeader(TSlist& list, const std::string& line) {
  curl_slist* l = curl_slist_append(list.get(), line.c_str());
  if (!l) throw std::bad_alloc();
  list.release();
  list.reset(l);
}

struct TCurluDeleter {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using TCurlu = std::unique_ptr<CURLU, TCurluDeleter>;

// The state of one transfer, reached from libcurl's callbacks.
struct TTransfer {
  CURL* Handle = nullptr;
  // A caller sets either Body or Stream. OnWrite tests Body first and uses Stream without a null
  // check, so one of the two has to be set before the transfer starts.
  std::string* Body = nullptr;       // the reply, for the transport
  THttpStream* Stream = nullptr;     // or the response, for the forwarder
  // Needed for a POST that goes through OnRead, and must stay alive until the transfer ends.
  TStream* Upload = nullptr;         // the forwarded request body
  // Largest reply in bytes, as handed on by OnWrite. Received never passes Limit, so Limit -
  // Received cannot wrap around.
  size_t Limit = 0;
  size_t Received = 0;
  bool TooLarge = false;
  // Set at the first chunk, so that the declared length is looked at once.
  bool Reserved = false;
  // Status, Reason and Encoding describe the latest answer whose status line came in; OnHeader
  // clears them when another starts.
  long Status = 0;
  std::string Reason;
  std::string Encoding;
  // The stall watch: the time of the last progress in either direction.
  std::chrono::milliseconds ReadTimeout{cReadTimeout};
  // Counting starts when the object is made, so the wait for the first byte is watched too.
  std::chrono::steady_clock::time_point LastProgress = std::chrono::steady_clock::now();
  curl_off_t LastDown = 0, LastUp = 0;
  bool Stalled = false;
  bool Cancelled = false;  // the calling thread is being stopped

  // libcurl also calls this while nothing moves, so a silent transfer can be ended from here. A
  // non-zero return makes curl_easy_perform fail as aborted by a callback, and the flag set
  // beforehand lets FailureText tell the reason. Traced with a ReadTimeout of 5000: last byte at 0
  // ms, a call at 4900 ms returns 0, one at 5100 ms sets Stalled. A byte arriving at 4900 ms would
  // have restarted the count.
  static int OnProgress(void* user, curl_off_t dltotal, curl_off_t dlnow, curl_off_t ultotal, curl_off_t ulnow) {
    auto* t = static_cast<TTransfer*>(user);
    if (OutgoingCallCancelled()) {
      t->Cancelled = true;
      return 1;  // ends the transfer
    }
    auto now = std::chrono::steady_clock::now();
    // Bytes in either direction count, so a long upload is not taken for a stall while the server
    // has yet to answer.
    if (dlnow != t->LastDown || ulnow != t->LastUp) {
      t->LastDown = dlnow;
      t->LastUp = ulnow;
      t->LastProgress = now;
      return 0;
    }
    if (now - t->LastProgress > t->ReadTimeout) {
      t->Stalled = true;
      return 1;  // ends the transfer
    }
    return 0;
  }

  // Gets one header line at a time, not zero-terminated, hence the view with an explicit length.
  // Returning anything but len makes libcurl fail the transfer. The line "HTTP/1.1 404 Not Found"
  // gives Status 404 and Reason "Not Found".
  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    const size_t len = size * n;
    std::string_view line(data, len);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    try {
      if (line.starts_with("HTTP/")) {
        // A new answer starts (after an interim 1xx answer, the final one).
        t->Status = 0;
        t->Reason.clear();
        t->Encoding.clear();
        size_t sp = line.find(' ');
        if (sp != std::string_view::npos) {
          std::string_view rest = line.substr(sp + 1);
          size_t sp2 = rest.find(' ');
          // Without a second space sp2 is npos and substr takes all that is left: "HTTP/1.1 200"
          // gives 200 and an empty Reason.
          t->Status = StrToIntDef(rest.substr(0, sp2), 0);
          if (sp2 != std::string_view::npos) t->Reason = Trim(rest.substr(sp2 + 1));
        }
      } else if (StartsText(line, "Content-Encoding:")) {
        // 17 is the length of "Content-Encoding:". If the header is repeated, the last one wins.
        t->Encoding = Trim(line.substr(17));
      }
      return len;
    } catch (...) {
      // An exception must not pass through libcurl's C code, so it is turned into a failed
      // transfer. The other callbacks do the same.
      return 0;
    }
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    const size_t len = size * n;
    // Written as a subtraction so that a huge len cannot overflow a sum. With Limit 1000 and
    // Received 900, a chunk of 100 bytes is taken and one of 101 ends the transfer.
    if (len > t->Limit - t->Received) {
      t->TooLarge = true;
      return 0;  // ends the transfer with a write error
    }
    try {
      if (!t->Reserved) {
        t->Reserved = true;
        // Stays -1 when the server declares no length, as in a chunked reply; the running check
        // above then is the one that applies.
        curl_off_t declared = -1;
        if (curl_easy_getinfo(t->Handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared) == CURLE_OK &&
            declared > 0) {
          // Refused before the first chunk is stored, so an oversized reply costs neither the
          // memory nor the download.
          if (static_cast<uint64_t>(declared) > t->Limit) {
            t->TooLarge = true;
            return 0;
          }
          // One allocation up front instead of repeated growth. The size was checked against Limit
          // just above, so a server cannot ask for more than that.
          if (t->Body) t->Body->reserve(static_cast<size_t>(declared));
        }
      }
      if (t->Body)
        t->Body->append(data, len);
      else if (t->Status >= 200 && t->Status <= 299)
        t->Stream->WriteBuffer(data, static_cast<int64_t>(len));  // an error page is not passed on
      // Chunks of an error page count as well, though they are not written to Stream, so Limit
      // bounds them too.
      t->Received += len;
      return len;
    } catch (...) {
      return 0;
    }
  }

  // Hands libcurl the next piece of the upload. 0 tells it that the body has ended; a negative
  // count or an exception aborts the transfer, so that a read error is not mistaken for the end.
  static size_t OnRead(char* buf, size_t size, size_t n, void* user) {
    auto* t = static_cast<TTransfer*>(user);
    try {
      int64_t got = t->Upload->Read(buf, static_cast<int64_t>(size * n));
      return got < 0 ? CURL_READFUNC_ABORT : static_cast<size_t>(got);
    } catch (...) {
      return CURL_READFUNC_ABORT;
    }
  }
};

// The options every outgoing call shares: http and https only, no redirects, TLS 1.2 or
// newer with the peer and its name verified, the time-outs, and the callbacks.
void SetCommonOptions(CURL* c, const char* url, TTransfer& t, char* errorBuffer, curl_slist* headers) {
  // libcurl copies strings such as the URL, but keeps bare pointers to t, errorBuffer and headers:
  // all three must outlive curl_easy_perform.
  curl_easy_setopt(c, CURLOPT_URL, url);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect comes back as its 3xx status. Following it would lead a proxied call on to a URL
  // that ProxyTargetAllowed has not seen.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps libcurl from using signals for its time-outs, which would not work with several threads
  // making calls.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  curl_easy_setopt(c, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string caFile = OutgoingCAFile();
  if (!caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, caFile.c_str());  // libcurl copies it
  // At least 1, since libcurl takes 0 as a request for its own default connect time-out.
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(std::max<uint32_t>(1, gConnectTimeout.load())));
  // At least 1 ms here too. This one is not a libcurl option: OnProgress enforces it as the
  // longest pause, not as a bound on the whole transfer.
  t.ReadTimeout = std::chrono::milliseconds(std::max<uint32_t>(1, gReadTimeout.load()));
  // Progress calls are off by default; without this line neither a stall nor a cancelled caller
  // would be noticed.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &TTransfer::OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &TTransfer::OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &TTransfer::OnWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  t.Handle = c;
  // Read once, so the limit stays the same throughout a transfer.
  t.Limit = HttpReplyLimit();
}

// The flags come first because libcurl sees only a failed write or an aborted callback and would
// report that instead of the cause. The buffer is empty when libcurl had no detail to add; the
// general text of the code then serves.
std::string FailureText(CURLcode res, const TTransfer& t, const char* errorBuffer) {
  if (t.TooLarge) return Format("The reply is larger than %d bytes", static_cast<long long>(t.Limit));
  if (t.Cancelled) return "The call was cancelled: its caller is stopping";
  if (t.Stalled)
    return Format("Operation timed out: nothing received for %d ms", static_cast<long long>(t.ReadTimeout.count()));
  return errorBuffer[0] ? std::string(errorBuffer) : std::string(curl_easy_strerror(res));
}

// The URL with its scheme in lower case ("HTTPS://h/" -> "https://h/").
std::string LowerScheme(const std::string& url) {
  size_t p = url.find("://");
  if (p == std::string::npos) return url;
  for (size_t i = 0; i < p; ++i)
    if (!std::isalnum(static_cast<unsigned char>(url[i])) && url[i] != '+' && url[i] != '-' && url[i] != '.')
      return url;  // no scheme: "://" stands later in the URL
  std::string s = url;
  for (size_t i = 0; i < p; ++i)
    if (s[i] >= 'A' && s[i] <= 'Z') s[i] = static_cast<char>(s[i] + 32);
  return s;
}

// For values that go into a header line. A CR or LF would start another header, and a zero byte
// would cut the line short where it is passed as a C string. The length 3 is spelled out because
// the set itself contains a zero byte.
bool HasLineBreak(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// ---------------------------------------------------------------------------------------
// Allowed proxy targets.

// A host in the one form targets are compared in: lower case, no trailing "."; an IPv4
// address in dotted decimal however it was written; an IPv6 address (in brackets) in its
// short form, an IPv4-mapped one as the IPv4 address. Empty for no host.
std::string CanonicalHost(std::string host) {
  host = LowerCase(host);
  // "example.com." and "example.com" name the same host. A lone "." becomes empty and counts as no
  // host.
  if (!host.empty() && host.back() == '.') host.pop_back();
  if (host.empty()) return {};
  if (host.front() == '[' && host.back() == ']') {
    std::string inner = host.substr(1, host.size() - 2);
    // A zone names a local interface and is no part of the address: "[fe80::1%eth0]" is compared
    // as "[fe80::1]".
    const size_t zone = inner.find('%');
    if (zone != std::string::npos) inner.resize(zone);
    in6_addr a6{};
    if (::inet_pton(AF_INET6, inner.c_str(), &a6) != 1) return host;
    if (IN6_IS_ADDR_V4MAPPED(&a6)) {
      in_addr a4{};
      std::memcpy(&a4, a6.s6_addr + 12, 4);
      char text[INET_ADDRSTRLEN] = {};
      return ::inet_ntop(AF_INET, &a4, text, sizeof text) ? std::string(text) : host;
    }
    char text[INET6_ADDRSTRLEN] = {};
    return ::inet_ntop(AF_INET6, &a6, text, sizeof text) ? "[" + std::string(text) + "]" : host;
  }
  // Every numeric form of an IPv4 address (decimal, octal, hexadecimal, fewer parts).
  if (host.find_first_not_of("0123456789abcdefx.") == std::string::npos) {
    in_addr a4{};
    if (::inet_aton(host.c_str(), &a4) != 0) {
      char text[INET_ADDRSTRLEN] = {};
      if (::inet_ntop(AF_INET, &a4, text, sizeof text)) return text;
    }
  }
  return host;
}

// The parts of a target URL that decide where it leads.
struct TTargetOrigin {
  // Filled by ParseTargetOrigin, so Scheme and Host are in lower case and Port lies between 1 and
  // 65535.
  std::string Scheme;  // "http" or "https"
  std::string Host;    // CanonicalHost
  int Port = 0;
  std::string Text() const { return Scheme + "://" + Host + ":" + std::to_string(Port); }
};

// The origin of a URL; false when it does not parse, is neither http nor https, names no
// host or carries a user or password.
bool ParseTargetOrigin(std::string_view url, TTargetOrigin& AOrigin) {
  // The URL is taken apart by libcurl's own parser, so the check sees the same host and port as
  // the transfer will. AOrigin is written only on success.
  TCurlu u(curl_url());
  if (!u) return false;
  std::string text(url);
  // The flag lets unknown schemes parse, to be turned down by the comparison below. A URL without
  // a scheme fails here, because no flag asks libcurl to guess one.
  if (curl_url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) return false;
  // Fetches one part of the URL. libcurl allocates the value, so it is copied and then freed;
  // curl_free accepts the null of a missing part. AValue stays as it was when the part is absent.
  auto part = [&](CURLUPart APart, unsigned AFlags, std::string& AValue) {
    char* value = nullptr;
    const bool found = curl_url_get(u.get(), APart, &value, AFlags) == CURLUE_OK && value;
    if (found) AValue = value;
    curl_free(value);
    return found;
  };
  std::string scheme, host, port, user, password;
  if (part(CURLUPART_USER, 0, user) || part(CURLUPART_PASSWORD, 0, password)) return false;
  // CURLU_DEFAULT_PORT fills in 80 or 443 when the URL names no port.
  if (!part(CURLUPART_SCHEME, 0, scheme) || !part(CURLUPART_HOST, 0, host) ||
      !part(CURLUPART_PORT, CURLU_DEFAULT_PORT, port))
    return false;
  scheme = LowerCase(scheme);
  if (scheme != "http" && scheme != "https") return false;
  host = CanonicalHost(host);
  // At most 6 digits and nothing else, so std::stoi below can neither throw nor overflow; the
  // largest value it meets is 999999.
  if (host.empty() || port.empty() || port.size() > 6 || port.find_first_not_of("0123456789") != std::string::npos)
    return false;
  const int number = std::stoi(port);
  if (number <= 0 || number > 65535) return false;
  AOrigin = {scheme, host, number};
  return true;
}

// scheme://host:port of a URL in the one form (ParseTargetOrigin); empty when it is none.
std::string OriginOf(std::string_view url) {
  TTargetOrigin origin;
  return ParseTargetOrigin(url, origin) ? origin.Text() : std::string();
}

// Checks share the lock and may run side by side; replacing a list takes it alone.
std::shared_mutex gProxyTargetsLock;
// Held in the form of TTargetOrigin::Text, so an entry matches by plain string comparison.
std::vector<std::string> gProxyTargets;   // origins; guarded by gProxyTargetsLock
// Kept in parts, not as text, because a refusal ignores the scheme.
std::vector<TTargetOrigin> gRefusedServices;  // guarded by gProxyTargetsLock

// ---------------------------------------------------------------------------------------
// Where the proxies' connections may not go.

// One address and port, IPv4-mapped IPv6 addresses as IPv4.
struct TEndpoint {
  // AF_INET or AF_INET6 once EndpointOf has filled it. For AF_INET only the first 4 bytes of
  // Address count.
  int Family = 0;
  unsigned char Address[16] = {};
  // In host byte order, comparable with TTargetOrigin::Port.
  int Port = 0;
};

// Returns false, leaving AEndpoint untouched, for a null address or a family other than IPv4 and
// IPv6. Interface lists contain both kinds.
bool EndpointOf(const sockaddr* AAddress, TEndpoint& AEndpoint) {
  if (!AAddress) return false;
  if (AAddress->sa_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(AAddress);
    AEndpoint.Family = AF_INET;
    std::memcpy(AEndpoint.Address, &a->sin_addr, 4);
    AEndpoint.Port = ntohs(a->sin_port);
    return true;
  }
  if (AAddress->sa_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(AAddress);
    AEndpoint.Port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      AEndpoint.Family = AF_INET;
      std::memcpy(AEndpoint.Address, a->sin6_addr.s6_addr + 12, 4);
    } else {
      AEndpoint.Family = AF_INET6;
      std::memcpy(AEndpoint.Address, a->sin6_addr.s6_addr, 16);
    }
    return true;
  }
  return false;
}

// Ports are left out; a caller that cares compares them itself.
bool SameAddress(const TEndpoint& A, const TEndpoint& B) {
  return A.Family == B.Family && std::memcmp(A.Address, B.Address, A.Family == AF_INET ? 4 : 16) == 0;
}

// Whether the address is this machine: loopback, unspecified (which connects here), or an
// address of one of its interfaces.
bool IsThisMachine(const TEndpoint& AEndpoint) {
  if (AEndpoint.Family == AF_INET) {
    // All of 127.x.x.x is loopback, not just 127.0.0.1. The bytes joined by OR are 0 only for
    // 0.0.0.0.
    if (AEndpoint.Address[0] == 127 || (AEndpoint.Address[0] | AEndpoint.Address[1] | AEndpoint.Address[2] |
                                        AEndpoint.Address[3]) == 0)
      return true;
  } else {
    static const unsigned char loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char unspecified[16] = {};
    if (std::memcmp(AEndpoint.Address, loopback, 16) == 0 || std::memcmp(AEndpoint.Address, unspecified, 16) == 0)
      return true;
  }
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return false;
  bool found = false;
  // The interfaces are listed anew on each call, so an address added while the server runs is
  // recognised. Entries without an IP address are passed over.
  for (const ifaddrs* i = list; i && !found; i = i->ifa_next) {
    TEndpoint own;
    if (EndpointOf(i->ifa_addr, own)) found = SameAddress(own, AEndpoint);
  }
  ::freeifaddrs(list);
  return found;
}

// The addresses and ports at which the refused services listen, as their names resolve now.
std::vector<TEndpoint> RefusedEndpoints() {
  std::vector<TTargetOrigin> services;
  {
    // Copied so that the lock is not held during getaddrinfo, which may wait for a name server and
    // would block the setters meanwhile.
    std::shared_lock lock(gProxyTargetsLock);
    services = gRefusedServices;
  }
  std::vector<TEndpoint> endpoints;
  for (const TTargetOrigin& service : services) {
    std::string host = service.Host;
    // CanonicalHost leaves IPv6 addresses in brackets, which getaddrinfo does not accept.
    if (host.size() > 1 && host.front() == '[') host = host.substr(1, host.size() - 2);
    addrinfo hints{};
    // Without a socket type getaddrinfo would return each address several times, once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0) continue;
    for (const addrinfo* a = found; a; a = a->ai_next) {
      TEndpoint e;
      if (!EndpointOf(a->ai_addr, e)) continue;
      // No service was passed to getaddrinfo, so the resolved address has no port; the service's
      // own is filled in.
      e.Port = service.Port;
      endpoints.push_back(e);
    }
    ::freeaddrinfo(found);
  }
  return endpoints;
}

// Whether a connection to AAddress would reach a refused service: the same address and port,
// or this machine at a port where a service of this machine listens.
bool ReachesRefusedService(const TEndpoint& ATarget, const std::vector<TEndpoint>& ARefused) {
  std::optional<bool> targetIsHere;
  for (const TEndpoint& service : ARefused) {
    if (service.Port != ATarget.Port) continue;
    if (SameAddress(service, ATarget)) return true;
    if (!targetIsHere) targetIsHere = IsThisMachine(ATarget);
    if (*targetIsHere && IsThisMachine(service)) return true;
  }
  return false;
}

// What the connection guard of one proxied transfer holds.
struct TConnectGuard {
  // Resolved once before the transfer and used for each address it tries.
  std::vector<TEndpoint> Refused;
  // Lets the caller report a refusal instead of the connection error libcurl makes of it.
  bool Tripped = false;

  // libcurl calls this with the resolved address just before it opens a socket. The check
  // therefore applies to the address really used, even when a name resolves differently now than
  // it did a moment ago. CURL_SOCKET_BAD makes that attempt fail.
  static curl_socket_t OnOpenSocket(void* user, curlsocktype purpose, curl_sockaddr* address) {
    auto* guard = static_cast<TConnectGuard*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN || !address) return CURL_SOCKET_BAD;
    TEndpoint target;
    if (!EndpointOf(&address->addr, target) || ReachesRefusedService(target, guard->Refused)) {
      // Stays set even if libcurl goes on to another address of the same name, which is why
      // callers test it before the result code.
      guard->Tripped = true;
      return CURL_SOCKET_BAD;
    }
    // Close-on-exec keeps a program started by the server from inheriting the connection.
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
  }
};

// A proxied transfer connects afresh, keeps no connection, and never to a refused service.
void GuardProxiedTransfer(CURL* c, TConnectGuard& AGuard) {
  // The socket callback runs only for new connections, so a kept one would skip the check: hence a
  // fresh connection here, closed afterwards so that no later call picks it up. AGuard is held by
  // pointer and must outlive the transfer.
  AGuard.Refused = RefusedEndpoints();
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &TConnectGuard::OnOpenSocket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &AGuard);
}

// Set by TProxyCallScope and read by HTTPClient_PostCurl. It covers only calls made on the thread
// that opened the scope.
thread_local bool tProxyCall = false;

// ---------------------------------------------------------------------------------------
// Query items.

// Percent-encodes every byte but letters, digits and - _ . ! ~ * ' ( ).
// Removes the query string from a URL, for the log.
std::string WithoutQuery(std::string_view url) { return std::string(url.substr(0, url.find('?'))); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Transport.

void InstallCurlHttpPost() {
  // curl_global_init is not safe to run beside other threads in every libcurl, so this belongs in
  // start-up, before the first transfer. Calling it again does no harm: the initialisation runs
  // once and the same function is installed.
  static std::once_flag global;
  std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  HttpPostImpl = &HTTPClient_PostCurl;
}

// Takes effect at each thread's next lease; a running transfer keeps its handle.
void SetHttpConnectionReuse(bool reuse) { gConnectionReuse.store(reuse, std::memory_order_relaxed); }

// A value of 0 does not mean "no limit": SetCommonOptions raises it to 1 ms.
void SetOutgoingTimeouts(uint32_t connectMs, uint32_t readMs) {
  gConnectTimeout.store(connectMs);
  gReadTimeout.store(readMs);
}

// Returns the HTTP status of any complete answer, an error status included, with its body in
// Reply, because a SOAP fault normally arrives with status 500. EHttpTransportError is thrown when
// there is no such answer. Status then holds the error text, otherwise the reason phrase. Reply
// may still be compressed, and the caller has to decode it according to Encoding.
int32_t HTTPClient_PostCurl(const std::string& URL, const std::string& SoapAction, TSoapSSLVersion SSLVersion,
                            const std::string& Request, std::string& Reply, std::string& Status,
                            std::string& Encoding) {
  Reply.clear();
  Status.clear();
  Encoding.clear();
  // Every TLS choice of the caller means TLS 1.2 or newer: SSLVersion does not lower it.
  (void)SSLVersion;
  // Empties Reply so that a partial body is not taken for an answer, and fills Status before the
  // text is moved away. It never returns; the int32_t only allows "return fail(...)".
  auto fail = [&](std::string text) -> int32_t {
    Reply.clear();
    Status = text;
    throw EHttpTransportError(std::move(text));
  };
  if (HasLineBreak(SoapAction)) return fail("Invalid SOAP action");

  TSlist headers;
  AddHeader(headers, "Content-Type: text/xml; charset=utf-8");
  // The action goes out as given, with no quotes added; an empty one is sent as a pair of quotes.
  AddHeader(headers, SoapAction.empty() ? std::string("SOAPAction: \"\"") : "SOAPAction: " + SoapAction);
  // Sent as a plain header, so libcurl does not inflate the reply by itself.
  AddHeader(headers, "Accept-Encoding: gzip, deflate");
  // A name without a value removes the header. libcurl would otherwise send "Expect: 100-continue"
  // with larger bodies and wait for the server's go-ahead.
  AddHeader(headers, "Expect:");

  TCurlLease lease;
  CURL* c = lease.Get();
  TTransfer t;
  t.Body = &Reply;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  const std::string url = LowerScheme(URL);
  SetCommonOptions(c, url.c_str(), t, errorBuffer, headers.get());
  // Exists for ordinary calls too, where Tripped stays false, so one test after the transfer
  // serves both cases.
  TConnectGuard guard;
  if (tProxyCall) GuardProxiedTransfer(c, guard);
  // The body goes out from the caller's memory as it stands.
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, Request.data());
  // Without an explicit size libcurl would measure the body up to its first zero byte. The data is
  // not copied, so Request must stay unchanged until curl_easy_perform returns.
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(Request.size()));

  CURLcode res = curl_easy_perform(c);
  // The handle must not keep pointers into this call's memory.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, nullptr);
  // Comes before the test of res, as the refusal would otherwise appear as a mere connection
  // failure.
  if (guard.Tripped) return fail(HttpProxyTargetRefusal());
  if (res != CURLE_OK) return fail(FailureText(res, t, errorBuffer));

  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  Status = t.Reason;
  Encoding = t.Encoding;
  return static_cast<int32_t>(code ? code : t.Status);
}

// ---------------------------------------------------------------------------------------
// Proxy targets.

void SetProxyAllowedTargets(std::vector<std::string> prefixes) {
  std::vector<std::string> origins;
  for (const auto& p : prefixes) {
    std::string o = OriginOf(p);
    if (!o.empty()) origins.push_back(std::move(o));
  }
  std::unique_lock lock(gProxyTargetsLock);
  gProxyTargets = std::move(origins);
}

// Also replaces its whole list. Being listed here outweighs being an allowed target.
void SetProxyRefusedServices(std::vector<std::string> urls) {
  std::vector<TTargetOrigin> services;
  for (const auto& url : urls) {
    TTargetOrigin origin;
    if (ParseTargetOrigin(url, origin)) services.push_back(std::move(origin));
  }
  std::unique_lock lock(gProxyTargetsLock);
  gRefusedServices = std::move(services);
}

// One text for both refusals, by URL and by address, so the client cannot tell which of the two
// checks stopped it.
std::string HttpProxyTargetRefusal() { return "HttpProxy: Error (403). " + std::string(cProxyTargetsList); }

bool ProxyTargetAllowed(std::string_view url) {
  TTargetOrigin origin;
  if (!ParseTargetOrigin(url, origin)) return false;
  const std::string text = origin.Text();
  std::shared_lock lock(gProxyTargetsLock);
  // A service is refused at its host and port whatever the scheme.
  for (const TTargetOrigin& service : gRefusedServices)
    if (service.Host == origin.Host && service.Port == origin.Port) return false;
  return std::find(gProxyTargets.begin(), gProxyTargets.end(), text) != gProxyTargets.end();
}

// The former value is restored at the end, so an inner scope does not switch the guard off for the
// rest of an outer one. A scope has to end on the thread it began on.
TProxyCallScope::TProxyCallScope() : FOuter(tProxyCall) { tProxyCall = true; }
TProxyCallScope::~TProxyCallScope() { tProxyCall = FOuter; }

bool ProxyCallerAllowed(const THttpRequest& ARequest) { return !LocalHostsOnly() || ARequest.PeerIsLocal(); }

// ---------------------------------------------------------------------------------------
// TProxyHttpRequest.

std::string TProxyHttpRequest::ExtractQuotedStr(std::string_view Value, size_t& Pos, char Quote) {
  // Pos must stand on the opening quote, else the result is empty and Pos stays put. Afterwards it
  // stands behind the closing quote, or at the end if there is none. For the text "a""b"&c the
  // result is a"b and Pos is 6, at the ampersand.
  std::string out;
  if (Pos >= Value.size() || Value[Pos] != Quote) return out;
  ++Pos;
  while (Pos < Value.size()) {
    char c = Value[Pos++];
    if (c != Quote) {
      out += c;
    } else if (Pos < Value.size() && Value[Pos] == Quote) {
      out += Quote;  // a doubled quote stands for one
      ++Pos;
    } else {
      break;  // the closing quote
    }
  }
  return out;
}

// Splits Value at Delimiter, with items optionally in double quotes. Empty items are kept:
// a=1&&b=2& gives "a=1", "", "b=2" and "". Blanks before an item are skipped, those at the end of
// an unquoted one stay. Each pass moves p forward, so the loop ends for any input.
void TProxyHttpRequest::SetDelimitedText(TStringList& Strings, std::string_view Value, char Delimiter) {
  Strings.Clear();
  // Blanks are the characters 1 to 32; a zero byte counts as data.
  auto isBlank = [](char c) { return c != 0 && static_cast<unsigned char>(c) <= ' '; };
  size_t p = 0;
  const size_t n = Value.size();
  while (p < n && isBlank(Value[p])) ++p;
  while (p < n) {
    std::string item;
    if (Value[p] == '"') {
      item = ExtractQuotedStr(Value, p);
    } else {
      size_t start = p;
      while (p < n && Value[p] != Delimiter) ++p;
      item.assign(Value.substr(start, p - start));
    }
    Strings.Add(std::move(item));
    if (p < n && Value[p] == Delimiter) {
      // A delimiter in last place is followed by an empty item, which the loop would not reach by
      // itself.
      if (p == n - 1) Strings.Add(std::string());
      ++p;
      while (p < n && isBlank(Value[p])) ++p;
    }
  }
}

std::string TProxyHttpRequest::BuildURL(const TProxySource& Source, std::string_view cls) {
  std::string qry;
  if (!cls.empty()) {
    TStringList items;
    SetDelimitedText(items, Source.QueryString, '&');
    bool clsSet = false;
    std::string joined;
    for (int i = 0; i < items.Count(); ++i) {
      const std::string& item = items[i];
      size_t eq = item.find('=');
      std::string_view name = eq == std::string::npos ? std::string_view(item) : std::string_view(item).substr(0, eq);
      // The name is decoded for the comparison, so "Service%55RL" is caught as well.
      if (SameText(PercentDecode(name, TPercentDecode::Query), "ServiceURL")) continue;  // never forwarded
      std::string part;
      if (SameText(PercentDecode(name, TPercentDecode::Query), "cls") && !clsSet) {
        // The given class takes the place of the client's value and keeps its position in the
        // query.
        part = "cls=" + EncodeURLComponent(cls, TUrlKeep::ScriptComponent);
        clsSet = true;
      } else if (eq == std::string::npos) {
        part = item;
      } else {
        // Values arrive percent-encoded: decoded first, so they are not encoded twice.
        const std::string value = PercentDecode(std::string_view(item).substr(eq + 1), TPercentDecode::Query);
        part = std::string(name) + "=" + EncodeURLComponent(value, TUrlKeep::ScriptComponent);
      }
      // Drops empty items, so "a=1&&b=2" goes out as "a=1&b=2".
      if (part.empty()) continue;
      if (!joined.empty()) joined += '&';
      joined += part;
    }
    if (!clsSet) {
      if (!joined.empty()) joined += '&';
      joined += "cls=" + EncodeURLComponent(cls, TUrlKeep::ScriptComponent);
    }
    // The leading "&" is right in every case: joined holds at least the cls item by now.
    if (Source.DebugMode) joined += "&dbg=true";
    qry = "?" + joined;
  }
  // The scheme follows the incoming request. Behind a front end that ends TLS, the forwarded
  // protocol tells what the client used.
  const bool https = Source.Https || StartsText(Source.ForwardedProto, "https");
  std::string_view file = Source.FileName;
  if (file.starts_with('/')) file.remove_prefix(1);
  // A scheme is put in front of ServiceURL, which must therefore start with the host and carry no
  // scheme of its own.
  std::string url = https ? "https://" : "http://";
  url += Source.ServiceURL;
  url += '/';
  url += file;
  url += qry;
  return url;
}

// The built URL gets no exemption: SendRequest checks it like any other.
void TProxyHttpRequest::Run(const TProxySource& Source, std::string_view cls, std::string_view Method,
                            TStream* RequestStream, THttpStream& Response) {
  SendRequest(BuildURL(Source, cls), Method, Response, RequestStream, Source.ContentType);
}

// Method, target and content type are checked before a handle is leased, and each check relies on
// RaiseError leaving the method by an exception. After a failure ResultCode, ResultString and
// LastError stay filled for the caller.
void TProxyHttpRequest::SendRequest(const std::string& AUrl, std::string_view Method, THttpStream& Response,
                                    TStream* RequestStream, std::string_view ContentType) {
  // Query strings can carry a client's data, so the context line and the log messages here leave
  // them out.
  TContextLine ctx("SystemInternet.TProxyHttpRequest.SendRequest", {{"AUrl", WithoutQuery(AUrl)}, {"Method", Method}});
  ResultCode = 0;
  ResultString.clear();
  LastError.clear();

  // The same string is checked below and then sent, so the check cannot be about a different URL.
  const std::string url = LowerScheme(AUrl);
  const std::string method = UpperCase(Method);
  if (method != "GET" && method != "POST") {
    LastError = "Method not allowed";
    Logger().Error("HttpProxy: Error (%s). Request Url is \"%s\"", {LastError, WithoutQuery(AUrl)});
    RaiseError("HttpProxy: Error (405).", 0, llError);
  }
  if (!ProxyTargetAllowed(url)) {
    LastError = "Target not allowed";
    Logger().Warn("HttpProxy: Error (%s). Request Url is \"%s\"", {LastError, WithoutQuery(AUrl)});
    RaiseError(HttpProxyTargetRefusal(), 0, llWarn);
  }
  if (HasLineBreak(ContentType)) RaiseError("HttpProxy: Error (400).", 0, llError);

  TSlist headers;
  // With no value the header is suppressed; libcurl would otherwise label the body as form data.
  if (method == "POST") AddHeader(headers, ContentType.empty() ? std::string("Content-Type:") : "Content-Type: " + std::string(ContentType));
  AddHeader(headers, "Expect:");

  TCurlLease lease;
  CURL* c = lease.Get();
  TTransfer t;
  t.Stream = &Response;
  char errorBuffer[CURL_ERROR_SIZE] = {};
  SetCommonOptions(c, url.c_str(), t, errorBuffer, headers.get());
  TConnectGuard guard;
  // Always guarded here, whether or not a TProxyCallScope is open.
  GuardProxiedTransfer(c, guard);
  // The answer is passed on as it is, without its headers: a compressed one is inflated
  // on the way, so that the client is never sent encoded bytes it was not told about.
  curl_easy_setopt(c, CURLOPT_ACCEPT_ENCODING, "");
  // Declared outside the branch because OnRead may use it until the transfer is over.
  TStringStream noBody;
  if (method == "POST") {
    int64_t size = 0;
    // Only what lies after the current position is sent: a stream of 100 bytes at position 40
    // announces 60.
    if (RequestStream) size = std::max<int64_t>(0, RequestStream->GetSize() - RequestStream->GetPosition());
    t.Upload = RequestStream ? RequestStream : &noBody;
    // No POSTFIELDS are set, so libcurl fetches the body piece by piece through OnRead instead of
    // needing it in memory as a whole.
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &TTransfer::OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(size));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }

  CURLcode res = curl_easy_perform(c);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, nullptr);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, nullptr);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  // Filled before the failure tests because their messages use it. It is 0 when no status line
  // arrived.
  ResultCode = static_cast<int32_t>(code ? code : t.Status);
  ResultString = t.Reason;
  if (guard.Tripped) {
    LastError = "Target not allowed";
    Logger().Warn("HttpProxy: Error (%s). Request Url is \"%s\"", {LastError, WithoutQuery(AUrl)});
    RaiseError(HttpProxyTargetRefusal(), 0, llWarn);
  }
  if (res != CURLE_OK) {
    LastError = FailureText(res, t, errorBuffer);
    Logger().Error("HttpProxy: Error (%s). Request Url is \"%s\"", {LastError, WithoutQuery(AUrl)});
    // The client gets the bare code; the cause goes to LastError and the log.
    RaiseError("HttpProxy: Error (" + std::to_string(ResultCode) + ").", 0, llError);
  }
  // Anything but a 2xx answer is a failure of the forwarded call, as for the other
  // proxies; its body never became part of the response.
  if (ResultCode < 200 || ResultCode > 299) {
    // Trim removes the space left over when the server sent no reason phrase: "502 " becomes
    // "502".
    LastError = Trim(std::to_string(ResultCode) + " " + ResultString);
    Logger().Error("HttpProxy: Error (%s). Request Url is \"%s\"", {LastError, WithoutQuery(AUrl)});
    RaiseError("HttpProxy: Error (" + std::to_string(ResultCode) + ").", 0, llError);
  }
}

// ---------------------------------------------------------------------------------------
// HTTP monitor.

namespace {

// The first field of that name wins. A missing field and an empty one look alike, and AddItem
// leaves out both.
std::string FieldValue(const std::vector<std::pair<std::string, std::string>>& fields, std::string_view name) {
  for (const auto& [n, v] : fields)
    if (SameText(n, name)) return v;
  return {};
}

// One item: "name: value" in double quotes, blanks around the value removed and its
// double quotes turned into back quotes; nothing for an empty value.
void AddItem(std::string& out, std::string_view name, std::string_view value) {
  std::string v = Trim(value);
  if (v.empty()) return;
  // Items have no escape for a double quote, so one inside the value would end the item early.
  // Commas stay, so a reader has to split at the quotes, not at the commas.
  std::replace(v.begin(), v.end(), '"', '`');
  if (!out.empty()) out += ',';
  out += '"';
  out += name;
  out += ": ";
  out += v;
  out += '"';
}

}  // namespace

// Builds one text: the word HTTP, a marker, the quoted items, the marker again, then the request
// body and the response body with "@@@@" between them.
std::string HttpMonitorMessage(const THttpMonitorRequest& Request, const THttpMonitorResponse& Response,
                               bool headersOnly) {
  const std::string plainSize = std::to_string(Response.Size);
  std::string sizeText = plainSize;
  std::string responseBody = Response.Body;
  // Differing sizes are taken as a sign of compression. Size 300 with UncompressedSize 1200 is
  // shown as "300 (1200)".
  if (Response.UncompressedSize != Response.Size) {
    sizeText += " (" + std::to_string(Response.UncompressedSize) + ")";
    responseBody.clear();  // compressed bytes are not shown
  }

  std::string fullURL = ContainsText(Request.Protocol, "https") ? "https://" : "http://";
  fullURL += Request.Host;
  fullURL += Request.URL;
  if (!Request.Query.empty()) fullURL += "?" + Request.Query;

  auto req = [&](std::string_view name) { return FieldValue(Request.Fields, name); };
  auto res = [&](std::string_view name) { return FieldValue(Response.Fields, name); };
  // Credentials never reach the monitor.
  auto hidden = [&](std::string_view name) { return Trim(req(name)).empty() ? std::string() : std::string("***"); };

  std::string items;
  // The method is part of the item's name, as in "REQ_GET: /a HTTP/1.1".
  AddItem(items, "REQ_" + Request.Method, Request.URL + " " + Request.Protocol);
  AddItem(items, "REQ_Accept", req("Accept"));
  AddItem(items, "REQ_Referer", req("Referer"));
  AddItem(items, "REQ_URL", Request.URL);
  AddItem(items, "REQ_Query", fullURL);
  AddItem(items, "REQ_Cache-Control", req("Cache-Control"));
  AddItem(items, "REQ_Accept-Encoding", req("Accept-Encoding"));
  AddItem(items, "REQ_Date", req("Date"));
  AddItem(items, "REQ_From", req("From"));
  AddItem(items, "REQ_Host", Request.Host);
  AddItem(items, "REQ_If-Modified-Since", req("If-Modified-Since"));
  AddItem(items, "REQ_User-Agent", req("User-Agent"));
  AddItem(items, "REQ_Content-Type", req("Content-Type"));
  AddItem(items, "REQ_Content-Length", req("Content-Length"));
  AddItem(items, "REQ_Content-Version", req("Content-Version"));
  AddItem(items, "REQ_Derived-From", req("Derived-From"));
  AddItem(items, "REQ_Expires", req("Expires"));
  AddItem(items, "REQ_Title", req("Title"));
  AddItem(items, "REQ_Remote-Addr", req("Remote-Addr"));
  AddItem(items, "REQ_Remote-Host", req("Remote-Host"));
  AddItem(items, "REQ_Script-Name", req("Script-Name"));
  AddItem(items, "REQ_Server-Port", req("Server-Port"));
  AddItem(items, "REQ_Connection", req("Connection"));
  // The fixed mark still shows that the header was sent; without the header there is no item.
  AddItem(items, "REQ_Cookie", hidden("Cookie"));
  AddItem(items, "REQ_Authorization", hidden("Authorization"));
  AddItem(items, "RES_Allow", res("Allow"));
  AddItem(items, "RES_Derived-From", res("Derived-From"));
  AddItem(items, "RES_Title", res("Title"));
  AddItem(items, "RES_Content-Version", res("Content-Version"));
  AddItem(items, "RES_Content-Encoding", res("Content-Encoding"));
  AddItem(items, "RES_Content-Type", res("Content-Type"));
  // The texts differ exactly when the sizes did, so this picks the label that fits.
  if (sizeText == plainSize)
    AddItem(items, "RES_Content-length(Uncompressed)", plainSize);
  else
    AddItem(items, "RES_Content-length(Compressed)", sizeText);
  AddItem(items, "RES_Status", Response.StatusLine);
  AddItem(items, "RES_Time", Response.Time);
  AddItem(items, "RES_Cache-Control", res("Cache-Control"));
  AddItem(items, "RES_Last-Modified", res("Last-Modified"));

  std::string msg = "HTTP~$!@$^" + items + "~$!@$^";
  if (headersOnly) {
    // Placeholders stand in for the bodies, so the message splits into the same parts as a full
    // one.
    msg += "[Request BODY]@@@@[Response BODY]";
  } else {
    msg += Request.Body;
    msg += "@@@@";
    msg += responseBody;
  }
  return msg;
}

void AddToDebug_HTTP(const THttpMonitorRequest& Request, const THttpMonitorResponse& Response, bool headersOnly) {
  DebugOutExt(HttpMonitorMessage(Request, Response, headersOnly));
}

// ---------------------------------------------------------------------------------------

bool IsPortFree(uint16_t SrcPort, bool TestLocalHost) {
  // Finds out by binding the port over IPv4 TCP and closing it again, so the answer holds for that
  // moment only and another process may take the port right after. Without a socket the answer is
  // false. Port 0 lets the system choose, so it normally counts as free.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  // A port whose old connections linger in TIME_WAIT is free for a server.
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(SrcPort);
  // The wildcard address conflicts with a listener on any local IPv4 address, loopback only with
  // one on loopback or on the wildcard.
  addr.sin_addr.s_addr = htonl(TestLocalHost ? INADDR_LOOPBACK : INADDR_ANY);
  // Any error counts as not free, for instance a low port that the process has no right to bind.
  bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  ::close(fd);
  return free;
}

}  // namespace quarn
