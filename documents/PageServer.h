// The page handler (request kind rkPage: no "cls", no resource): the boot page of the
// browser application for one catalog page, and the empty page "_blank".
//
//  - TPageServer: chooses the catalog page and the root form, redirects (303) a name that is
//    neither a page, a form nor the default page, never lets a browser or the server cache
//    keep a page ("Cache-Control: no-store");
//  - TPage: writes the boot page line by line: the XHTML start, the head with the start-up
//    object "$gv_" of the browser application, the body with the loading message, and the
//    noscript copy of the root form after "</body>";
//  - TNoScriptCache (gvNoScriptCache): the last noscript copy of the default page, kept 30
//    minutes.
//
// Every value that comes from the request and goes into the start-up script (the document
// name, the theme, the language, the host) is written as a script-safe string; the theme must
// name a catalog theme and the language an available language, else the catalog's defaults
// are used. The redirect's location always begins with exactly one "/", so it never leaves
// the site.
//
// The noscript copy renders the root form through the renderer that the forms unit installs
// (SetNoScriptRenderer); without one the page carries no copy. A copy, fresh or cached, is
// given only to callers that pass the document access check (SetDocumentAccessCheck).
//
// The handler is registered for rkPage by RegisterDocumentControls.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/Classes.h"
#include "base/SystemExt.h"
#include "server/SystemServer.h"

namespace quarn {

class TFormData;
class TPageData;
class TPageServer;

// ---------------------------------------------------------------------------------------
// Document access.

// Whether the caller of a request may see documents (forms, reports and the noscript copy of
// pages). Called on request threads: must be safe for concurrent calls.
using TDocumentAccessCheck = std::function<bool(THttpRequest& ARequest)>;
// Installs the check (the product's start installs the session check); an empty function
// restores the default, which lets only callers on this machine (PeerIsLocal) pass.
void SetDocumentAccessCheck(TDocumentAccessCheck ACheck);
// The check's answer; false when the check raises.
bool DocumentAccessAllowed(THttpRequest& ARequest);
// Makes documents follow the blob access check (data/SystemServerBlob.h: the request's
// "SessionID" under the configured access control). The product's start runs it
// (StartDocuments).
void InstallBlobDocumentAccessCheck();
// The message of a refused document request (answered with status 403).
inline constexpr std::string_view cDocumentAccessDeniedMessage = "Access denied!";

// ---------------------------------------------------------------------------------------
// The noscript copy.

// Renders the root form of a page for clients without scripts: the form's HTML as the
// document's HTML canvas collects it. Raises on failure.
using TNoScriptRenderer = std::function<std::string(THttpServer& AServer, TFormData& AForm)>;
// Installs the renderer (the forms unit does, when it loads); empty: pages carry no copy.
void SetNoScriptRenderer(TNoScriptRenderer ARenderer);
bool NoScriptRendererInstalled();

// The last noscript copy of the default page.
class TNoScriptCache : public TObject {
 public:
  // 1/48 day: 30 minutes.
  static constexpr TDateTime cNoScriptCacheTTL = 1.0 / 48.0;

  // The copy when it is younger than cNoScriptCacheTTL (true); false and `AContent`
  // unchanged otherwise.
  bool GetContent(std::string& AContent);
  // Keeps the copy, stamped now.
  void SetContent(std::string_view AContent);
  // Forgets the copy (tests; a catalog change).
  void Clear();

 private:
  std::mutex FCritSection;
  TDateTime FLastUpdated = 0;
  std::string FContent;
};
extern TNoScriptCache gvNoScriptCache;

// ---------------------------------------------------------------------------------------
// Page-writing events.

// What the application object's page-writing events (OnPrintHTML, OnPrintHTMLHeader,
// OnPrintHTMLBodyStart, OnPrintHTMLBodyEnd, OnPrintLoadingMessage) get as their sender:
// the response to write into, the page, and the continue flag (true at first; a handler
// that writes the part itself clears it). The registered header procedures get the
// response itself.
class TPrintHTMLEventArgs : public TObject {
 public:
  TPrintHTMLEventArgs(THttpResponse& AResponse, class TPage& APage) : Response(AResponse), Page(APage) {}
  THttpResponse& Response;
  class TPage& Page;
  bool Continue = true;
};

// The robots values of the page options seoIndexURL, seoIndexLinks, seoAllowArchive and
// seoAllowODP.
inline constexpr std::string_view cSEOOptionMetaValues[4] = {"noindex", "nofollow", "noarchive", "noodp"};

// ---------------------------------------------------------------------------------------
// The boot page.

class TPage : public TObject {
 public:
  explicit TPage(TPageServer& aPageServer);
  ~TPage() override;
  TPage(const TPage&) = delete;
  TPage& operator=(const TPage&) = delete;

  TPageServer& PageServer;
  std::string fTitle;
  std::string fDescription;
  TFormData* RootFormData = nullptr;  // catalog entry, not owned
  std::string NoScriptText;           // the freshly rendered copy
  bool HasNoScriptText = false;
  std::string CachedNoScript;

  void GenerateContent();

  TPageData* PageData() const;
  bool IsDefaultPage() const;
  // The request's theme when it names a catalog theme, else the catalog's default theme.
  std::string ThemeName() const;
  // The request's language when it is an available language, else the catalog's default.
  std::string LanguageName() const;
  std::string EngineID() const;
  int32_t EngineVersion() const;
  std::string WebsiteDomainName() const;
  void WritelnString(std::string_view AText);
  // A one-line text for the page's head (its title, a meta content): each line break (CR LF,
  // LF or CR) becomes one blank, then the text is HTML-escaped (HTMLEscapeLine).
  static std::string HTMLEncode(std::string_view AText);

  // The request's URL parameters but "tzo", "thm", "sid", "xid", "ctx", "cbf" and "cls", as
  // dq name=value dq items joined by ",", the whole encodeURIComponent-encoded.
  std::string GetStartingParameters() const;
  // The attribute of the root table for the catalog's page alignment, a blank either side.
  static std::string GetWebPageAlignmentStringForTableElement();

 private:
  void WriteHTMLStart();
  void WriteHTMLHeader();
  void WriteHTMLBody();
  void WriteBody(const std::string& AStyle);
  void WriteBackgroundDiv(const std::string& APosition, const std::string& AStyle);
  void GenerateNoScriptHTML();
  void WriteNoScript();
  // Calls an application event with this page's arguments; the continue flag after it
  // (true when there is no handler).
  bool CallPrintEvent(const std::function<void(TObject&)>& AEvent, bool* AHadHandler = nullptr);
  bool IsOldMS() const;  // engine "MS", major version 6
};

class TPageServer : public THttpServer {
 public:
  TPageServer(THttpRequest& aRequest, THttpResponse& aResponse);
  ~TPageServer() override;

  std::unique_ptr<TPage> Page;

  void Execute() override;
  bool ValidateRequest() override;
  void HandleException(const std::exception& E) override;
  TBrowserCacheStyle GetProperty_BrowserCacheStyle() override { return ccNoStore; }
  TDateTime FileLifeTimeInCache() override { return 0; }
};

// The location of the redirect for a request URL and the page name it asked for: the URL
// cut before the first occurrence of the name (whole when the name does not occur), line
// breaks dropped, and its leading run of "/" and "\" made one "/".
std::string PageRedirectLocation(std::string_view AURL, std::string_view APageName);

}  // namespace quarn
