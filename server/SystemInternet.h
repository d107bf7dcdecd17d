// Outgoing HTTP: the libcurl transport behind SendSoapHTTPRequest (installed in the hook
// HttpPostImpl by the server library's registrations), the request forwarder of the proxy
// handlers, the HTTP monitor message of the development host, and the port test of the
// stand-alone configuration.
//
// Every outgoing connection speaks TLS 1.2 or newer when the URL is https, and checks the
// peer's certificate against the CA bundle (OutgoingCAFile(), the system's by default) and
// its name against the host. Redirects are never followed: a 3xx answer is the result.
// Reply bodies are held in memory up to HttpReplyLimit() bytes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Classes.h"
#include "base/CoreHelpers.h"
#include "base/SystemSoap.h"

namespace quarn {

class THttpRequest;

// ---------------------------------------------------------------------------------------
// The transport.

// Posts `Request` as THttpPostImpl (base/SystemSoap.h) describes, with the headers Content-Type
// "text/xml; charset=utf-8", SOAPAction (the action, or "" when empty) and Accept-Encoding
// "gzip, deflate"; the reply comes back as received (not inflated). Every `SSLVersion`
// means TLS 1.2 or newer. An action holding a line break is refused as a transport failure.
int32_t HTTPClient_PostCurl(const std::string& URL, const std::string& SoapAction, TSoapSSLVersion SSLVersion,
                            const std::string& Request, std::string& Reply, std::string& Status,
                            std::string& Encoding);

// Sets libcurl up (once per process) and puts HTTPClient_PostCurl into HttpPostImpl. The
// server library's registrations call it first; a program that wants only the transport
// calls it itself.
void InstallCurlHttpPost();

// Connection reuse (on by default): each thread keeps one libcurl handle, and with it the
// open connections, between calls. Off: every call opens and closes its own connection.
void SetHttpConnectionReuse(bool reuse);

// The longest stall of a transfer, in milliseconds (ten minutes unless set).
constexpr uint32_t cReadTimeout = 600000;
// Time-outs of outgoing calls in milliseconds: connecting (cDefaultTimeout unless set) and
// the longest time a transfer may go without receiving anything (cReadTimeout unless set).
void SetOutgoingTimeouts(uint32_t connectMs, uint32_t readMs);

// ---------------------------------------------------------------------------------------
// The request forwarder of the proxy handlers.

// The targets the forwarder may reach: URL prefixes of the form scheme://host[:port]
// ("https://search.example.com", "http://127.0.0.1:8080"); a path after them is ignored.
// A target is allowed when its scheme, host and port (the scheme's default when not
// written) equal those of an entry. An empty list (the default) allows nothing.
//
// Hosts and ports are compared in one form: names in lower case without a trailing ".", an
// IPv4 address in dotted decimal however it is written (2130706433, 0x7f000001, 0177.0.0.1,
// 127.1), an IPv6 address in its short form (an IPv4-mapped one as the IPv4 address), a
// port as a plain decimal number. A URL that carries a user or password is no target.
void SetProxyAllowedTargets(std::vector<std::string> prefixes);
// The services the server itself calls with its users' sessions (identity, security, search,
// event dispatch, library): URLs whose origins no proxy ever reaches, even where the list of
// targets names them. The forwarders also refuse, when they connect, any address and port at
// which one of them listens, whatever name led there (a name of this machine reaches a
// service on this machine at that port). Empty by default.
void SetProxyRefusedServices(std::vector<std::string> urls);
bool ProxyTargetAllowed(std::string_view url);
// Marks the outgoing calls of the current thread, while it lives, as made for a proxy
// handler: HTTPClient_PostCurl then opens a connection of its own for each call (none kept or
// reused) and refuses to connect to an address of SetProxyRefusedServices. The forwarder
// (TProxyHttpRequest) does so always.
class TProxyCallScope {
 public:
  TProxyCallScope();
  ~TProxyCallScope();
  TProxyCallScope(const TProxyCallScope&) = delete;
  TProxyCallScope& operator=(const TProxyCallScope&) = delete;

 private:
  bool FOuter;
};
// What every proxy handler's refusal of a target outside that list adds after its error:
// which list decides.
inline constexpr std::string_view cProxyTargetsList =
    "The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.";
// The forwarder's refusal of such a target: "HttpProxy: Error (403). " and cProxyTargetsList.
std::string HttpProxyTargetRefusal();
// What a proxy handler answers a caller it does not serve.
inline constexpr std::string_view cProxyCallerRefused = "Access denied!";
// Whether the proxy handlers serve the caller of the request: when only this machine's
// callers are served (LocalHostsOnly, the access control "None"), a caller that is not on
// this machine (THttpRequest::PeerIsLocal) is refused, as every other request of his is.
bool ProxyCallerAllowed(const THttpRequest& ARequest);

// What the forwarder takes from the current request.
struct TProxySource {
  std::string QueryString;     // the request's query string, as received (without "?")
  std::string ServiceURL;      // its URL parameter "ServiceURL": host[:port][/path] of the target
  std::string FileName;        // its file name ("/dir/name.ext")
  std::string ContentType;     // its Content-Type, sent on with a body (empty for none)
  std::string ForwardedProto;  // its X-Forwarded-Proto value
  bool Https = false;          // it came over HTTPS
  bool DebugMode = false;      // the application runs in the debug run mode
};

class TProxyHttpRequest {
 public:
  // Forwards the current request to the server its "ServiceURL" names (BuildURL) and appends
  // the answer to `Response`; see SendRequest.
  void Run(const TProxySource& Source, std::string_view cls, std::string_view Method, TStream* RequestStream,
           THttpStream& Response);

  // The forwarded URL: "https://" (request over HTTPS or forwarded as https) or "http://",
  // ServiceURL, "/", the file name without its leading "/", and, when `cls` is not empty,
  // "?" and the request's query items without "ServiceURL", with "cls" set to `cls` (and
  // "dbg=true" in the debug run mode), each value sent percent-encoded.
  static std::string BuildURL(const TProxySource& Source, std::string_view cls);

  // Performs `Method` ("GET" or "POST") on `AUrl` with the rest of `RequestStream` as the
  // body (none for nullptr) and appends the answer body to `Response`, inflated when the
  // answer came gzip- or deflate-encoded (answer headers are not copied, so the client
  // must get plain bytes). A target outside SetProxyAllowedTargets is refused without any
  // connection ("HttpProxy: Error (403)."). A failure, and an answer other than 2xx, is
  // logged ("HttpProxy: Error (%s). Request Url is \"%s\"") and raised as
  // "HttpProxy: Error (<code>)."; nothing of an error answer is appended.
  void SendRequest(const std::string& AUrl, std::string_view Method, THttpStream& Response, TStream* RequestStream,
                   std::string_view ContentType = {});

  // Splits `Value` into `Strings` at `Delimiter`: leading blanks and the blanks after each
  // delimiter are skipped, other blanks stay in the item; an item starting with a double
  // quote runs to its closing quote (two double quotes inside stand for one); a delimiter
  // at the very end adds one empty item.
  static void SetDelimitedText(TStringList& Strings, std::string_view Value, char Delimiter);
  // The quoted text at `Pos` (which holds the opening quote), unquoted; `Pos` moves past
  // the closing quote (to the end when there is none).
  static std::string ExtractQuotedStr(std::string_view Value, size_t& Pos, char Quote = '"');

  // The status of the last answer (0 when none came) and the failure text of the last call.
  int32_t ResultCode = 0;
  std::string ResultString;
  std::string LastError;
};

// ---------------------------------------------------------------------------------------
// The HTTP monitor of the development host.

// One request as the monitor shows it. Header values are looked up by name, ignoring case:
// "Accept", "Referer", "Cache-Control", "Accept-Encoding", "Date", "From",
// "If-Modified-Since", "User-Agent", "Content-Type", "Content-Length", "Content-Version",
// "Derived-From", "Expires", "Title", "Remote-Addr", "Remote-Host", "Script-Name",
// "Server-Port", "Connection", "Cookie", "Authorization".
struct THttpMonitorRequest {
  std::string Method;    // "GET"
  std::string Protocol;  // "HTTP/1.1"
  std::string URL;       // the URL path
  std::string Query;     // the query string, without "?"
  std::string Host;
  std::string Body;
  std::vector<std::pair<std::string, std::string>> Fields;
};

// One response: header values by name ("Allow", "Derived-From", "Title",
// "Content-Version", "Content-Encoding", "Content-Type", "Cache-Control", "Last-Modified").
struct THttpMonitorResponse {
  std::string StatusLine;
  std::string Time;  // the request's elapsed time, as text
  std::string Body;
  int64_t Size = 0;              // the body size as sent
  int64_t UncompressedSize = 0;  // before compression
  std::vector<std::pair<std::string, std::string>> Fields;
};

// "HTTP~$!@$^" + the header items + "~$!@$^" + request body + "@@@@" + response body (the
// response body left out when it was compressed); with `headersOnly` the bodies read
// "[Request BODY]@@@@[Response BODY]". Cookie and Authorization values show as "***".
std::string HttpMonitorMessage(const THttpMonitorRequest& Request, const THttpMonitorResponse& Response,
                               bool headersOnly);
// Sends HttpMonitorMessage to the debug output (cut at 64,512 characters).
void AddToDebug_HTTP(const THttpMonitorRequest& Request, const THttpMonitorResponse& Response, bool headersOnly);

// ---------------------------------------------------------------------------------------

// True when a TCP socket can be bound to `SrcPort` on 127.0.0.1 (`TestLocalHost`) or on
// every local address.
bool IsPortFree(uint16_t SrcPort, bool TestLocalHost);

}  // namespace quarn
