// One HTTP exchange and the base of every request handler.
//
//  - THttpRequest: the framework's view of one incoming request, built on the host adapter
//    (THttpServerImplementation): URL parameters, resource, document and page names, the
//    request kind chosen by the URL parameter "cls", the browser, cookies, and the body;
//  - THttpResponse: status, headers and body of the answer, compressed when the client
//    accepts it, with an optional file streamed after the body, and the error page;
//  - THttpServer: the base of every request handler (validation, the HTTP filters, the
//    browser's conditional request, the server cache, Execute, cache-control headers,
//    failures), with the POST size filter CheckAllowPost;
//  - TServerCache and TResponseCache: the process-wide caches of generated documents.
//
// What the handlers need of the application object (run mode, monitor switches, the
// server cache folder, the HTTP filter chain, the error page for failures) comes through
// THttpServerHost, which the application object installs at start (SetHttpServerHost);
// until then working defaults serve.
//
// Lock order: the server cache's lock (re-entrant) before the response cache's; the
// response cache never calls the server cache.
#pragma once

#include <cstdint>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/Classes.h"
#include "base/CoreHelpers.h"
#include "base/Hooks.h"
#include "base/SystemExt.h"
#include "base/Winux.h"
#include "base/profiling.h"
#include "server/RequestBody.h"
#include "server/SystemCatalog.h"
#include "server/SystemServerImp.h"

namespace quarn {

class THttpServer;
class THttpRequest;
class THttpResponse;
class TSerializer;

// ---------------------------------------------------------------------------------------
// Request kinds.

// The kind of a request, from the URL parameter "cls" (compared without regard to case).
enum TRequestKind : uint8_t {
  rkUnknown,          // any other value
  rkForm,             // "form"
  rkSoap,             // "soap"
  rkReport,           // "rep"
  rkBlob,             // "blob"
  rkScript,           // "code"
  rkResource,         // "res", or no "cls" for a resource file
  rkFileUpload,       // "upl"
  rkFile,             // "file"
  rkSoapProxy,        // "spxy"
  rkFileUploadS3,     // "uplS3"
  rkDebugConsole,     // "dbg"
  rkTestConnection,   // "test"
  rkPage,             // no "cls"
  rkJSON,             // "json"
  rkJSONProxy,        // "jpxy"
  rkExtForm,          // "xform"
  rkExtScript,        // "xcode"
  rkScriptProxy,      // "cpxy"
  rkFormProxy,        // "fpxy"
  rkFileUploadProxy,  // "upxy"
};

// The kind that a "cls" value selects (any case); rkUnknown for an empty or unknown value.
TRequestKind RequestKindFromCls(std::string_view ACls);

// Access kinds of catalog items.
enum TItemAccessKind : uint8_t { akRead, akWrite, akExecute };
using TItemAccessKindSet = uint8_t;  // bit n: TItemAccessKind n

// The cache-control choice of a handler.
enum TBrowserCacheStyle : uint8_t { ccNoStore, ccPrivate, ccPublic, ccNoCache };

// The browser cache style of a catalog item: ccNoStore when it forbids browser caching,
// otherwise ccPublic when it allows proxy caching, else ccPrivate.
TBrowserCacheStyle GetBrowserCacheStyle(const TItemData& AItem);

// ---------------------------------------------------------------------------------------
// URL encoding.

// The text converted from the browser character set to UTF-8, then every byte except
// A-Z a-z 0-9 ! ' ( ) * - . _ ~ written as "%" and two upper-case hexadecimal digits.
std::string encodeURIComponent(std::string_view AText);
// "+" becomes a blank; "%" and two hexadecimal digits (either case) the byte; an escape
// with fewer than two digits a blank. The bytes are then read as UTF-8 and converted to the
// browser character set; text that is not valid UTF-8 gives "".
std::string decodeURIComponent(std::string_view AText);
// Between UTF-8 and the browser character set of the catalog (unchanged for UTF-8).
std::string Utf8ToNativeString(std::string_view AText);
std::string NativeToUtf8String(std::string_view AText);
// True when the text holds "v2url=1" right after "?", "&" or "%26" (not at its very start)
// and followed by the end, "&" or "%26". Only the first occurrence counts.
bool IsOldVersionURL(std::string_view AText);
// URLMatchesVirtualFolder is the catalog's (server/SystemCatalog.h).

// HTMLEscape, for text put into a page, is base's (base/CommonUtils.h).

// The resource name a URL path stands for: percent escapes decoded (either case), "\"
// taken as "/", empty and "." segments dropped, ".." taking back the segment before it,
// no leading or trailing "/".
std::string NormalizeResourceName(std::string_view AName);
// True when a (normalised) resource name points into the private folder: its first
// segment begins with "Private", or a segment "Private" follows a resource folder
// ("..._<app>Resources/Private"); letters in any case.
bool IsPrivateResourceName(std::string_view ANormalizedName);

// ---------------------------------------------------------------------------------------
// Browser.

class TBrowser : public TObject {
 public:
  explicit TBrowser(std::string_view AUserAgent);

  std::string Engine;    // "SAFARI", "OPERA", "MSIE", "KONQUEROR", "GECKO", "INDY" or ""
  std::string EngineID;  // "SF", "OP", "MS", "KQ", "GK", "IN" or ""
  int32_t Version = 0;
  int32_t MinorVersion = 0;
  std::string Platform;  // "WIN", "MAC", "LNX" or ""
  std::string Identifier;  // Engine(EngineID) Version.MinorVersion Platform
  bool IsChrome = false;
  bool IsMobileSafari = false;
  bool IsiPod = false;
  bool IsiPhone = false;
  bool IsiPad = false;
  bool IsMobile = false;
};

// ---------------------------------------------------------------------------------------
// The request.

// The message of a refused POST body.
inline constexpr std::string_view cRequestTooLargeMessage = "Http Error 413 - Request too large";
// The message of a POST whose Content-Length is not a decimal number of bytes.
inline constexpr std::string_view cBadContentLengthMessage = "Http Error 400 - Invalid Content-Length";

// True for a loopback address as a peer address or a forwarding header carries it:
// 127.0.0.0/8, ::1 and the IPv4-mapped form of a 127.x.x.x address, with or without a port
// ("127.0.0.1:80", "[::1]:8080") and blanks around it.
bool IsLoopbackPeerAddress(std::string_view AAddress);

class THttpRequest : public TObject {
 public:
  // Parses the request (URL parameters, resource and document names, kind, base URL, page)
  // and starts the timer. The adapter is not owned and must outlive the request.
  explicit THttpRequest(THttpServerImplementation& AServerImplementation);
  ~THttpRequest() override;
  THttpRequest(const THttpRequest&) = delete;
  THttpRequest& operator=(const THttpRequest&) = delete;

  THttpServer* HTTPServer = nullptr;  // set when the handler starts processing
  std::vector<std::unique_ptr<TURLParameter>> URLParameters;  // in order; page parameters are TPageParameter
  std::unique_ptr<TBrowser> Browser;
  std::unique_ptr<TTimer> Timer;
  THttpServerImplementation* ServerImplementation;

  // --- names and kind
  TRequestKind RequestKind() const { return fRequestKind; }
  // The URL path without query, leading "/" and base URL, as the client sent it.
  const std::string& UrlFileName() const { return fUrlFileName; }
  // UrlFileName without its last extension.
  const std::string& UrlDocumentName() const { return fUrlDocumentName; }
  // The page name (page requests only).
  const std::string& UrlPageName() const { return fUrlPageName; }
  // UrlFileName decoded and normalised (NormalizeResourceName): what the name really points
  // at. Handlers that map the name to files or resources use this one.
  const std::string& NormalizedResourceName() const { return fNormalizedResourceName; }
  // True when the request asks for a private file, in whatever spelling.
  bool IsPrivateResource() const;

  // --- URL parameters
  // The first parameter of that name (ASCII case ignored), or nullptr.
  TURLParameter* GetURLParameterByName(std::string_view AName) const;
  std::string GetURLParameterValue(std::string_view AName) const;
  // The last "tzo" as an integer; 0 when absent or not a number.
  int32_t GetTimeZoneOffset() const;
  // The last "thm"; the first "lng"; the first "loc".
  std::string GetThemeName() const;
  std::string Language() const;
  std::string Locale() const;

  // --- server variables
  std::string GetFieldByName(const std::string& AName) const;
  std::string Protocol() const { return GetFieldByName("SERVER_PROTOCOL"); }
  std::string CacheControl() const { return GetFieldByName("HTTP_CACHE_CONTROL"); }
  std::string Date() const { return GetFieldByName("HTTP_DATE"); }
  std::string Accept() const { return GetFieldByName("HTTP_ACCEPT"); }
  std::string From() const { return GetFieldByName("HTTP_FROM"); }
  std::string Host() const { return GetFieldByName("HTTP_HOST"); }
  std::string IfModifiedSince() const { return GetFieldByName("HTTP_IF_MODIFIED_SINCE"); }
  std::string IfNoneMatch() const { return GetFieldByName("HTTP_IF_NONE_MATCH"); }
  std::string Referer() const { return GetFieldByName("HTTP_REFERER"); }
  std::string XForwardedProto() const { return GetFieldByName("HTTP_X_FORWARDED_PROTO"); }
  std::string UserAgent() const { return GetFieldByName("HTTP_USER_AGENT"); }
  std::string AcceptEncoding() const { return GetFieldByName("HTTP_ACCEPT_ENCODING"); }
  std::string ContentType() const { return GetFieldByName("CONTENT_TYPE"); }
  std::string ContentLength() const { return GetFieldByName("CONTENT_LENGTH"); }
  // The body's length as its headers announce it; negative when they announce none (or no number).
  int64_t AnnouncedBodyLength() const;
  std::string ContentVersion() const { return GetFieldByName("HTTP_CONTENT_VERSION"); }
  std::string DerivedFrom() const { return GetFieldByName("HTTP_DERIVED_FROM"); }
  std::string Expires() const { return GetFieldByName("HTTP_EXPIRES"); }
  std::string Title() const { return GetFieldByName("HTTP_TITLE"); }
  std::string RemoteAddress() const { return GetFieldByName("REMOTE_ADDR"); }
  std::string RemoteHost() const { return GetFieldByName("REMOTE_HOST"); }
  std::string ScriptName() const { return GetFieldByName("SCRIPT_NAME"); }
  std::string ServerPort() const { return GetFieldByName("SERVER_PORT"); }
  std::string Connection() const { return GetFieldByName("HTTP_CONNECTION"); }
  std::string Cookie() const { return GetFieldByName("HTTP_COOKIE"); }
  std::string Authorization() const { return GetFieldByName("HTTP_AUTHORIZATION"); }
  // "HTTPS" is exactly "on".
  bool Https() const;
  // "--" + the boundary of a multipart content type (its case kept); empty otherwise.
  std::string BoundaryString() const;
  // The Host header holds "localhost" (any case) or "127.0.0.1". The client chooses that
  // header: whether a caller is on this machine is decided by PeerIsLocal instead.
  bool IsLocalHost() const;
  // True when the caller is on this machine, by the peer address: REMOTE_ADDR is a loopback
  // address and not a trusted proxy (server/SystemServerImp.h); when the peer is a trusted
  // proxy, the client address it forwarded must be one (X-Forwarded-For, walked from the
  // right, the entry the nearest proxy added, past further trusted proxies). An untrusted
  // peer's forwarding headers and the Host header play no part.
  bool PeerIsLocal() const;
  // The address of the client that sends the request: the peer's, or, when the peer is a
  // trusted proxy, the client address it forwarded (walked as PeerIsLocal walks it; the
  // proxy's own when it names none).
  std::string ClientAddress() const;

  // --- what the body holds before its sender is known (server/RequestBody.h)
  // The request's hold: its spool file and the files its handler writes from the body count
  // on it, under ClientAddress, with the length the headers announce.
  const std::shared_ptr<TSpooledBytesHold>& BodyHold();
  // The caller's session has passed: what the body holds, and brings from now on, counts
  // under the caller ACaller (empty: the client's address) against the bounds of known
  // callers, no longer against those of senders not known yet.
  void SessionPassed(std::string ACaller = {}) { BodyHold()->SenderKnown(std::move(ACaller)); }

  // --- adapter properties
  std::string Url() const { return ServerImplementation->GetProperty_URL(); }
  std::string RawQuery() const { return ServerImplementation->GetProperty_QueryString(); }
  std::string Query() const { return decodeURIComponent(RawQuery()); }
  std::string RequestMethod() const { return ServerImplementation->GetProperty_RequestMethod(); }

  // --- body. Read the body through these, never through the adapter directly: they count
  // the bytes actually read against the body limit (see SetBodyLimit).
  // The body as text (without one final zero byte).
  std::string GetAsText();
  // The body bytes and their count.
  const char* Buffer();
  int64_t BufferSize();
  // Streams the whole body into `AStream` without holding it in memory (for uploads);
  // returns the bytes written. The body can be read once this way unless it was already
  // read as text.
  int64_t ReadBodyTo(TStream& AStream);
  // Refuses bodies of ALimit bytes or more: reading such a body through the functions
  // above raises EPVXClientException(cRequestTooLargeMessage) and puts the message into the
  // host's log data. A negative limit refuses every body; -2 (the default) sets no limit.
  void SetBodyLimit(int64_t ALimit);
  int64_t BodyLimit() const { return fBodyLimit; }
  static constexpr int64_t cNoBodyLimit = -2;
  // Reads the whole body now through the limit, keeping it for the functions above.
  void ReadBodyWithinBound();

  // --- cookies
  // The cookie list ("name=value" lines), parsed from "HTTP_COOKIE" on first use.
  const TStringList& Cookies();
  // The value of a cookie (names compared ignoring case); empty when absent.
  std::string CookieByName(std::string_view AName);

  // --- pages, domains
  std::string GetDefaultPageName() const;
  std::string GetProperty_WebsiteDomainName() const;
  void SetProperty_WebsiteDomainName(std::string_view AName) { fWebsiteDomainName = AName; }
  // Every "$domain" replaced by the website domain, then every "$servicedomain" by the
  // catalog's web service domain.
  std::string ResolveURL(std::string_view AURL) const;
  bool HandlePlugin(TPluginApplication& APlugin, TRequestResult& AResult) {
    return ServerImplementation->HandlePlugin(APlugin, AResult);
  }

 protected:
  void ParseURL();
  void BuildSystemURLParameters();
  void SetUrlResourceName();
  void SetUrlDocumentName();
  void SetRequestKind();
  void SetPageNameAndCleanURLParameters();

 private:
  void LoadBody();  // reads the body once into fBody through the limit
  std::string_view LoadedBody();  // LoadBody, then its bytes
  [[noreturn]] void RefuseBody();

  TRequestKind fRequestKind = rkUnknown;
  std::string fUrlFileName;
  std::string fUrlDocumentName;
  std::string fUrlPageName;
  std::string fNormalizedResourceName;
  std::string fWebsiteDomainName;
  std::unique_ptr<TStringList> fCookies;
  int64_t fBodyLimit = cNoBodyLimit;
  bool fBodyLoaded = false;
  std::shared_ptr<TSpooledBytesHold> fBodyHold;
  TRequestBody fBody;
};

// ---------------------------------------------------------------------------------------
// Who may send a request. A page in a browser can make the browser send a request to any
// server, also to one on the user's own machine: the browser names the page's origin in the
// Origin header and tells in Sec-Fetch-Site whether the page belongs to another site. A
// page whose own host name its owner points at 127.0.0.1 reaches a server on the user's
// machine under that name: its requests are of the page's own origin, but their Host names
// no host of this machine.

// Whether the Origin header `AOrigin` names the request's own origin: the scheme of the
// connection ("https" when `AHttps`, else "http") with the host and port of the Host header
// `AHost`. Scheme and host are compared without regard to ASCII case, and a missing port is
// the scheme's default (80, 443). "null", and any text that is not "scheme://host[:port]",
// names another origin.
bool IsRequestOrigin(std::string_view AOrigin, bool AHttps, std::string_view AHost);

// Whether the Host header `AHost` names this machine: "localhost", a loopback address
// (127.0.0.0/8, ::1; IPv6 in brackets or bare), or one of `AServedNames` (the names the
// server was told to serve). Names are compared without regard to ASCII case, one trailing
// "." is allowed, and a port after the host must be a decimal number up to 65535. An empty
// Host names nothing.
bool IsLocalRequestHost(std::string_view AHost, std::span<const std::string> AServedNames);

// Whether every request's Host must name this machine (IsLocalRequestHost over
// `AServedNames`). The product turns this on at start when its callers are the machine's
// own (the access control "None"); off until then.
void SetLocalHostsOnly(bool AOn, std::vector<std::string> AServedNames = {});
bool LocalHostsOnly();
// The served names given with SetLocalHostsOnly.
std::vector<std::string> LocalHostsServedNames();

// GET, HEAD, OPTIONS and TRACE: the methods that change nothing. Method names are compared
// as HTTP compares them, with their case ("get" is another, unknown, method).
bool IsSafeRequestMethod(std::string_view AMethod);
// Whether the method is POST (with its case): the only method that reaches a handler that
// changes state.
bool IsPostRequestMethod(std::string_view AMethod);

// The origin ("scheme://host[:port]") at the head of a Referer; empty when it names none.
std::string_view RefererOrigin(std::string_view AReferer);
// Whether the Referer `AReferer` names a page of another origin than the request's own
// (IsRequestOrigin of its origin): a Referer that names no origin at all is foreign too.
// An empty Referer names nothing and is not foreign.
bool IsForeignReferer(std::string_view AReferer, bool AHttps, std::string_view AHost);
// Whether a page of another site sent the request, whatever its method: an Origin that is
// not the request's own, "Sec-Fetch-Site: cross-site", or (without Origin) a foreign
// Referer. For answers that a page of another site must not read even by a GET (a script
// include of a JSONP answer).
bool IsCrossSiteRequest(const THttpRequest& ARequest);

enum TRequestRefusal : uint8_t {
  rqAccepted,
  rqForeignHost,       // only this machine's hosts are served, and the Host names another
  rqForeignOrigin,     // a method that may change state, from a page of another origin
  rqCrossSiteFetch,    // a method that may change state, sent for a page of another site
  rqMethodNotAllowed,  // a handler that changes state, with another method than POST
};

// The one check of a request before any handler is chosen. With LocalHostsOnly, a Host
// that IsLocalRequestHost refuses is rqForeignHost, whatever the method. A method that is
// not safe (IsSafeRequestMethod) is refused with an Origin header that is not the request's
// own origin (IsRequestOrigin), with "Sec-Fetch-Site: cross-site", and, without Origin,
// with a Referer that names another origin (IsForeignReferer). A request with none of them
// comes from no page (a program calls) and passes; so do "same-origin", "same-site" and
// "none".
TRequestRefusal GetRequestRefusal(const THttpRequest& ARequest);

// The answer's text of a refusal (empty for rqAccepted).
inline constexpr std::string_view cRequestRefusedTitle = "The request is refused";
inline constexpr std::string_view cForeignHostMessage = "This server does not answer requests for that host.";
inline constexpr std::string_view cForeignOriginMessage = "Pages of another origin cannot send this request.";
inline constexpr std::string_view cPostOnlyMessage = "This request is sent with POST only.";
std::string_view RequestRefusalMessage(TRequestRefusal ARefusal);

// ---------------------------------------------------------------------------------------
// The response.

// The title of the error page of failures that handlers do not answer themselves.
inline constexpr std::string_view cResourceNotFoundTitle = "The resource cannot be found";

class THttpResponse : public THttpStream {
 public:
  // Status 200, content type "text/html; charset=" + the catalog's browser character set.
  explicit THttpResponse(THttpServerImplementation& AServerImplementation);
  ~THttpResponse() override;

  THttpServer* HTTPServer = nullptr;
  std::string Allow = "Post";
  std::string DerivedFrom;
  std::string Title;
  std::string ContentVersion;
  std::string ContentEncoding;  // the compression chosen for the body
  std::string ContentType;
  int64_t ContentLength = -1;   // -1: no such header
  bool HeadersOnly = false;
  THttpServerImplementation* ServerImplementation;
  TStringList Headers;          // "Name: value"
  bool DoNotRespond = false;
  bool BlockCompression = false;
  // The body carries a secret (a session ID): "Cache-Control: no-store", and the server
  // cache never keeps it.
  bool CarriesSecret = false;
  // Every answer goes out with "X-Content-Type-Options: nosniff", so that no browser takes
  // it for another type than it names. An answer that a page runs as its script under a
  // type that names no script (a JSONP answer as "application/json") cannot have it.
  bool SniffingAllowed = false;

  int32_t StatusCode() const { return ServerImplementation->GetProperty_StatusCode(); }
  void SetStatusCode(int32_t ACode) { ServerImplementation->SetProperty_StatusCode(ACode); }
  std::string GetStatusString(std::string_view AExtra = {}) const {
    return THttpServerImplementation::GetStatusString(StatusCode(), AExtra);
  }
  bool HeadersSent() const { return FHeadersSent; }

  // "Set-Cookie" lines are always appended; any other name replaces the first line of
  // that name (ignoring case) or is appended.
  void AddHeader(std::string_view AName, std::string_view AValue);
  // The text after the colon of the first line of that name (with its leading blank).
  std::string GetHeader(std::string_view AName) const;
  // Removes every line of that name.
  void RemoveHeader(std::string_view AName);
  // Content-Disposition attachment with the quoted file name, Content-Length, and the
  // content type "application/octet-stream".
  void ForceFileDownload(std::string_view AFileName, int64_t ASize);

  // The file sent after the body (opened for shared reading; closed by any later write).
  void SetFileToTransmit(const std::string& AFileName);
  void ResetTransmitFile();
  bool HasFileToTransmit() const { return FTransmitFile != nullptr; }

  int64_t WriteBuffer(const void* AData, int64_t ACount) override;

  // Whether the body may be compressed, and with what ("deflate" before "gzip").
  bool IsOkToCompress(const THttpRequest& ARequest, std::string& AEncoding) const;
  // Sends the headers once; compresses the body first when allowed.
  void SendHeaders(THttpRequest* ARequest, bool AAllowCompression);
  // Sends everything: headers, body and file. Called once per request.
  void ComposeResponse(THttpRequest* ARequest);
  // Sends what is there now (headers uncompressed); later writes form the next part.
  void Flush(THttpRequest* ARequest);
  // Streams the file to transmit in blocks.
  void SendFileData();
  // Replaces the body with the error page; status 200, content type "text/html". Every
  // argument is HTML-escaped; the description and the URL are cut to cMaxEchoedTextBytes
  // (EchoedText).
  void ComposeErrorPage(std::string_view ATitle, std::string_view ADescription, std::string_view AURL);

  static constexpr int64_t cFileBlockSize = 102400;

 private:
  void SendMonitorMessage(THttpRequest* ARequest);

  std::unique_ptr<TFileStream> FTransmitFile;
  bool FHeadersSent = false;
};

// ---------------------------------------------------------------------------------------
// What the handlers use of the application object. The application object derives from
// this (or fills one) and installs it with SetHttpServerHost at start; the defaults serve
// until then and in unit tests.

using THTTPFilterProc = bool (*)(THttpServer& AServer, void* AUserData);

class THttpServerHost {
 public:
  virtual ~THttpServerHost() = default;

  // The run mode (rmDebug shows exception contexts to the client). Default: the catalog's.
  virtual TRunMode GetServerMode();
  // The HTTP monitor switches of the development host. Default: off.
  virtual bool HTTPMonitorEnabled() { return false; }
  virtual bool MonitorHTTPHeadersOnly() { return false; }
  // The folder of the server cache files, with a trailing "/". Default: the catalog's root,
  // "_<application name>Cache/", the catalog's XAppGUID and "/".
  virtual std::string PolvexServerCacheFolder();
  // Runs the registered HTTP filters in order; false when one refuses. Default: only
  // CheckAllowPost.
  virtual bool PerformFiltering(THttpServer& AServer);
  // Answers a failure: the error page titled cResourceNotFoundTitle with the client text of
  // the exception (GetClientErrorText) and the request URL. Nothing is logged here.
  virtual void HandleException(const std::exception& E, THttpRequest& ARequest, THttpResponse& AResponse);
};

// Installs the host (not owned; nullptr restores the defaults). Call before requests come.
void SetHttpServerHost(THttpServerHost* AHost);
THttpServerHost& HttpServerHost();

// The text a client sees for a failure: the message; for an EPVXException its user message
// when not empty, and in the debug run mode the user message, the message, CR LF and the
// context. A failure whose message is a lower layer's internal text (a database engine's,
// naming files and statements) gives the neutral text of InternalFailureTextHook instead, in
// every run mode; the log keeps the message.
std::string GetClientErrorText(const std::exception& E, TRunMode ARunMode);

// The neutral text a client sees for a failure whose message is internal (empty for any
// other failure). Filled by the data library's registration (RegisterDataConnectors); empty:
// none is internal.
inline constinit THook<std::string(const std::exception& E)> InternalFailureTextHook;
// The hook's text for E; empty when E is not internal or the hook is empty.
std::string InternalFailureText(const std::exception& E);

// The most of the request's own text that an answer repeats: of a name (an operation, a
// file) and of a whole error text (which may quote the request).
inline constexpr size_t cMaxEchoedNameBytes = 256;
inline constexpr size_t cMaxEchoedTextBytes = 4096;
// `AText` as an answer repeats it: unchanged when it has at most `AMaxBytes` bytes, else
// CutUtf8Text (base/SystemExt.h) of it with the cut marker after it.
std::string EchoedText(std::string_view AText, size_t AMaxBytes = cMaxEchoedNameBytes, bool AControls = true);

// The instance GUID of this process ("{...}", 38 characters), made once; it begins the
// names of the response-cache files.
const std::string& InstanceGuid();

// ---------------------------------------------------------------------------------------
// The request handler base.

class THttpServer : public TObject {
 public:
  // Opens the calling thread's error context ("HttpServer <class> context"); subclasses
  // pass their class name.
  THttpServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName = "THttpServer");
  ~THttpServer() override;
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;

  THttpRequest* Request;
  THttpResponse* Response;
  TItemData* CatalogData = nullptr;
  std::unique_ptr<TObject> fDefaultDBConnection;

  const std::string& ClassName() const { return FClassName; }

  // Runs the handler once: validation, filters, 304, server cache or Execute, cache-control
  // headers; failures are logged and answered (HandleException), never raised.
  void ProcessRequest();

  virtual void SetHTTPCacheControlHeaders();
  virtual void Execute() {}
  virtual bool ValidateRequest() { return true; }
  virtual void HandleException(const std::exception& E);
  virtual void LogException(const std::exception& E);
  virtual void FormatErrorText(const std::exception& E, std::string& AText);
  virtual void FormatErrorTextForClient(const std::exception& E, std::string& AText);
  virtual int64_t GetProperty_CacheMaxAgeValue();
  virtual TDateTime GetProperty_LastModifiedDate();  // UTC
  virtual TBrowserCacheStyle GetProperty_BrowserCacheStyle();
  virtual void DoCheckAccess(const std::string& ADocumentName) {}
  virtual TDateTime FileLifeTimeInCache() { return 0; }  // days
  virtual std::string FileNameInCache();
  virtual TDateTime CacheFileExpiration();  // UTC
  virtual bool ServerCachingIsAllowed() { return FileLifeTimeInCache() > 0; }
  virtual void Send304NotModifiedResponse();
  virtual std::string GetContextDescription() { return "HttpServer " + FClassName + " context"; }
  // The entity tag of what the handler would send; when not empty and the browser repeats
  // it in If-None-Match, the answer is 304. Default: none.
  virtual std::string GetETag() { return {}; }
  // Who the caller is, for handlers whose documents depend on the caller's access rights:
  // it becomes part of the response-cache key, so that one caller never gets another's
  // cached copy. Default: empty (the document is the same for everyone).
  virtual std::string GetCallerIdentity() { return {}; }
  virtual std::string GetSessionID() { return {}; }
  // Whether the handler reads its request's body itself, counting it against the bound as it
  // comes (an upload, a release, a script, an image streams it; a web method reads it with
  // the session it names). Every other handler's body of no announced length is read
  // through the bound before it runs (CheckAllowPost).
  virtual bool ReadsItsOwnBody() const { return false; }

  int64_t CacheMaxAgeValue() { return GetProperty_CacheMaxAgeValue(); }
  TDateTime LastModifiedDate() { return GetProperty_LastModifiedDate(); }
  TBrowserCacheStyle BrowserCacheStyle() { return GetProperty_BrowserCacheStyle(); }

  void SaveDocumentToCache();
  void ServerDocumentFromCache();
  // The full path of this handler's server cache file (empty when it has none).
  std::string CacheFilePath();
  // True when the browser's copy (If-None-Match, If-Modified-Since) is still fresh.
  bool BrowserCopyIsFresh();

 private:
  std::string FClassName;
};

// The POST size filter: a POST whose Content-Length reaches the limit of its "cls" kind
// is refused with cRequestTooLargeMessage (put into the host's log data and raised); every
// POST gets that limit as its body limit, so a body without a Content-Length (chunked) is
// counted while it is read and refused the same way: for a handler that does not stream its
// body, that body is read here, before the handler runs, so that it is refused where an
// announced length is, whether or not the handler would have read it. A Content-Length that is not a decimal
// number (negative, or not a number at all) is refused with cBadContentLengthMessage; one
// beyond 64 bits counts as the largest size. Sizes and limits are 64-bit. True otherwise.
bool CheckAllowPost(THttpServer& AServer, void* AUserData);

// Handlers of web methods: the serializers they read and write with.
class TCustomObjectServer : public THttpServer {
 public:
  using THttpServer::THttpServer;
  virtual TSerializer* GetRequestSerializer() = 0;
  virtual TSerializer* GetResponseSerializer() = 0;
  virtual TSerializer* GetRequestHeaderSerializer() = 0;
  virtual TSerializer* GetResponseHeaderSerializer() = 0;
  TSerializer* RequestSerializer() { return GetRequestSerializer(); }
  TSerializer* ResponseSerializer() { return GetResponseSerializer(); }
  TSerializer* RequestHeaderSerializer() { return GetRequestHeaderSerializer(); }
  TSerializer* ResponseHeaderSerializer() { return GetResponseHeaderSerializer(); }
  // A web method reads its body itself, right after the POST filter (see TSoapServer).
  bool ReadsItsOwnBody() const override { return true; }
};

// ---------------------------------------------------------------------------------------
// Caches.

// Files of generated documents. Every operation holds one re-entrant lock for its whole run.
class TServerCache : public TObject {
 public:
  // The file's modification time (UTC), or now when it does not exist.
  TDateTime GetFileTimeStamp(const std::string& APath);
  bool FreshCopyExistsInCache(THttpServer& AServer);
  // Appends the cache file to the response body (streamed in blocks).
  void LoadDocumentFromCache(THttpServer& AServer);
  // Writes the response body (before compression) to the cache file, replacing it.
  void SaveDocumentToCache(THttpServer& AServer);

  std::recursive_mutex& Lock() { return FCS; }

 private:
  std::recursive_mutex FCS;
};
TServerCache& ServerCache();

class TResponseCacheItem : public TObject {
 public:
  std::string FileName;  // without folder
  TDateTime LastAccess = 0;  // UTC
};

// Maps a request to the name of its cache file; at most cMaxItems entries, the least
// recently used one giving way (and its file being deleted) when a new key comes.
class TResponseCache : public TObject {
 public:
  static constexpr int cMaxItems = 1000;

  // The file name for the request (made on first use of its key). `ACallerIdentity` is
  // part of the key when not empty; `AFolder` is where the files lie.
  std::string GetRequestFileName(const THttpRequest& ARequest, std::string_view ACallerIdentity,
                                 const std::string& AFolder);
  std::string GetRequestFileName(const THttpRequest& ARequest);
  // The key: document name, "(", the parameters that affect the content as name=value
  // joined by "&", ")", the browser's EngineID, ".pdf" for reports else ".htm"; then "#"
  // and the caller identity when given. "%", "&", "=", "(", ")" and "#" inside the parts
  // are escaped, so that different requests never share a key.
  static std::string RequestToString(const THttpRequest& ARequest, std::string_view ACallerIdentity = {});
  // The least recently used item, or nullptr.
  TResponseCacheItem* GetOldestItem();
  int Count();
  bool KeyExists(std::string_view AKey);
  // Forgets every item (the files stay).
  void Clear();

 private:
  struct TEntry {
    std::string Key;
    std::unique_ptr<TResponseCacheItem> Item;
  };
  std::mutex FCacheCS;
  std::list<TEntry> FLru;  // least recently used first
  std::unordered_map<std::string, std::list<TEntry>::iterator> FCache;
  int64_t FCacheIndex = 0;
};
TResponseCache& ResponseCache();

}  // namespace quarn
