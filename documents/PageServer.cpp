/*
 * Turns a request for a catalog page into a complete HTML document, or into a 303 redirect when
 * ValidateRequest does not accept the name. TPageServer looks up the catalog page before it builds
 * TPage, whose constructor picks the root form from that entry. GenerateContent then writes head,
 * body and noscript copy straight into the response in document order, so a later step cannot
 * change what an earlier one wrote. The access check, the renderer and the cached copy are shared
 * by all requests, each behind its own mutex; the two callables are copied out under the lock and
 * run after it is released.
 */
#include "documents/PageServer.h"

#include <exception>
#include <memory>
#include <string>
#include <utility>

#include "base/CommonUtils.h"
#include "base/SystemLog.h"
#include "base/SystemUtilities.h"
#include "data/SystemServerBlob.h"
#include "documents/SystemColors.h"
#include "documents/WebDocumentUtils.h"
#include "server/SystemCatalog.h"
#include "server/SystemServerResource.h"
#include "server/SystemXApp.h"

namespace quarn {

namespace {

std::mutex gvDocumentAccessLock;
std::shared_ptr<const TDocumentAccessCheck> gvDocumentAccessCheck;  // under gvDocumentAccessLock

std::mutex gvNoScriptRendererLock;
std::shared_ptr<const TNoScriptRenderer> gvNoScriptRenderer;  // under gvNoScriptRendererLock

// Hands out a shared reference, so a renderer that is replaced in the middle of a rendering stays
// alive until that rendering ends.
std::shared_ptr<const TNoScriptRenderer> CurrentNoScriptRenderer() {
  std::lock_guard lock(gvNoScriptRendererLock);
  return gvNoScriptRenderer;
}

// A value inside the double quotes of the start-up script.
std::string ScriptValue(std::string_view AText) { return JScriptStringInHTML(AText); }

// Written without quotes into the start-up object: a quoted "false" would count as true in
// JavaScript.
const char* BoolText(bool AValue) { return AValue ? "true" : "false"; }

// The URL parameters that the boot page's start-up script leaves out.
bool IsSystemStartingParameter(std::string_view AName) {
  static constexpr std::string_view names[] = {"tzo", "thm", "sid", "xid", "ctx", "cbf", "cls"};
  for (std::string_view n : names)
    if (SameText(n, AName)) return true;
  return false;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Document access.

void SetDocumentAccessCheck(TDocumentAccessCheck ACheck) {
  std::shared_ptr<const TDocumentAccessCheck> check;
  // An empty function leaves the pointer null, which DocumentAccessAllowed reads as the default
  // rule. The wrapper is allocated before the lock is taken, so the lock covers the pointer change
  // alone.
  if (ACheck) check = std::make_shared<const TDocumentAccessCheck>(std::move(ACheck));
  std::lock_guard lock(gvDocumentAccessLock);
  gvDocumentAccessCheck = std::move(check);
}

bool DocumentAccessAllowed(THttpRequest& ARequest) {
  std::shared_ptr<const TDocumentAccessCheck> check;
  {
    // Only the pointer is copied under the lock. The check itself runs outside it, so a slow check
    // does not hold up other requests, and one that installs a new check does not deadlock.
    std::lock_guard lock(gvDocumentAccessLock);
    check = gvDocumentAccessCheck;
  }
  try {
    return check ? (*check)(ARequest) : ARequest.PeerIsLocal();
  } catch (const std::exception& E) {
    Logger().Warn(E, "The document access check failed; the caller is refused.");
    return false;
  }
}

// ---------------------------------------------------------------------------------------
// The noscript copy.

void SetNoScriptRenderer(TNoScriptRenderer ARenderer) {
  std::shared_ptr<const TNoScriptRenderer> renderer;
  if (ARenderer) renderer = std::make_shared<const TNoScriptRenderer>(std::move(ARenderer));
  std::lock_guard lock(gvNoScriptRendererLock);
  gvNoScriptRenderer = std::move(renderer);
}

bool NoScriptRendererInstalled() { return CurrentNoScriptRenderer() != nullptr; }

TNoScriptCache gvNoScriptCache;

bool TNoScriptCache::GetContent(std::string& AContent) {
  std::lock_guard lock(FCritSection);
  // A zero stamp means that nothing is stored, so an empty text that was really rendered still
  // counts as a hit. Times are in days: a copy stored at noon (.5) is served until just before
  // .5208, and at an age of exactly the limit it has expired.
  if (FLastUpdated == 0 || Now() - FLastUpdated >= cNoScriptCacheTTL) return false;
  AContent = FContent;
  return true;
}

void TNoScriptCache::SetContent(std::string_view AContent) {
  // Text and stamp change under one lock, so a reader cannot pair an old text with a new time.
  std::lock_guard lock(FCritSection);
  FContent = AContent;
  FLastUpdated = Now();
}

void TNoScriptCache::Clear() {
  std::lock_guard lock(FCritSection);
  FContent.clear();
  FLastUpdated = 0;
}

// ---------------------------------------------------------------------------------------
// Helpers.

std::string PageRedirectLocation(std::string_view AURL, std::string_view APageName) {
  std::string_view url = AURL;
  if (!APageName.empty()) {
    // Everything from the name on goes, the query included: "/shop/Nope?x=1" with the name "Nope"
    // becomes "/shop/".
    const size_t at = url.find(APageName);
    if (at != std::string_view::npos) url = url.substr(0, at);
  }
  std::string cleaned;
  cleaned.reserve(url.size() + 1);
  // Dropping line breaks keeps the location inside one header line. It has to come before the
  // leading slashes are counted: "/", CR, "/host" turns into "//host" here and only then into
  // "/host".
  for (char c : url)
    if (c != '\r' && c != '\n' && c != '\0') cleaned.push_back(c);
  // "//host" and "/\host" would send the browser to another site.
  size_t start = 0;
  while (start < cleaned.size() && (cleaned[start] == '/' || cleaned[start] == '\\')) ++start;
  // When nothing is left, start equals the length, substr gives an empty string and the location
  // is "/".
  return "/" + cleaned.substr(start);
}

// Parameters id=5, thm=Dark and x=a give the items "id=5","x=a" and, once encoded,
// %22id%3D5%22%2C%22x%3Da%22. The separator goes in only when an item is already there, so a
// skipped first parameter leaves no leading comma.
std::string TPage::GetStartingParameters() const {
  std::string items;
  for (const auto& param : PageServer.Request->URLParameters) {
    if (IsSystemStartingParameter(param->Name)) continue;
    if (!items.empty()) items += ",";
    items += "\"" + param->Name + "=" + param->Value + "\"";
  }
  return encodeURIComponent(items);
}

// Both stretched alignments widen the table here; only paStretched also switches off the body's
// scrolling, in WriteBody. A value outside the five cases gives no attribute.
std::string TPage::GetWebPageAlignmentStringForTableElement() {
  switch (Catalog().WebPageAlignment()) {
    case paLeft: return " align=\"left\" ";
    case paRight: return " align=\"right\" ";
    case paCenter: return " align=\"center\" ";
    case paStretched:
    case paHStretched: return " width=\"100%\" ";
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// The page.

TPage::TPage(TPageServer& aPageServer) : PageServer(aPageServer) {
  const TCatalog& catalog = Catalog();
  THttpRequest& request = *PageServer.Request;
  // With a catalog page the root form comes from that page alone: when its document name finds no
  // form, RootFormData stays null and no fallback is tried.
  if (TPageData* page = PageData()) {
    RootFormData = catalog.GetProperty_FormData(page->WebDocName);
  } else {
    // The URL may name a form directly only under this setting. Otherwise, or when no such form
    // exists, the default page's name is tried as a form name. A form found either way also makes
    // ValidateRequest accept the request.
    if (XApp().AllFormsCanBeTopLevel) RootFormData = catalog.GetProperty_FormData(request.UrlDocumentName());
    if (!RootFormData) RootFormData = catalog.GetProperty_FormData(request.GetDefaultPageName());
  }
}

TPage::~TPage() = default;

// Null both when the name matched no catalog entry and when the entry is of another type, so
// callers test the result before they use it.
TPageData* TPage::PageData() const { return dynamic_cast<TPageData*>(PageServer.CatalogData); }

bool TPage::IsDefaultPage() const {
  TPageData* page = PageData();
  // Pages are compared by address. The null test comes first because a missing page would
  // otherwise equal a missing default page.
  return page && page == Catalog().DefaultPage();
}

std::string TPage::ThemeName() const {
  const TCatalog& catalog = Catalog();
  const std::string asked = PageServer.Request->GetThemeName();
  if (!asked.empty()) {
    // Returns the catalog's own spelling of the name, not the text of the request. The result may
    // still be empty when the catalog has no default theme.
    if (TTheme* theme = catalog.GetProperty_Theme(asked)) return theme->Name;
  }
  return catalog.DefaultTheme;
}

std::string TPage::LanguageName() const {
  const TCatalog& catalog = Catalog();
  const std::string asked = PageServer.Request->Language();
  if (!asked.empty() && catalog.Languages().IsLanguageAvailable(asked)) return asked;
  return catalog.DefaultLanguage;
}

std::string TPage::EngineID() const { return PageServer.Request->Browser->EngineID; }
int32_t TPage::EngineVersion() const { return PageServer.Request->Browser->Version; }
std::string TPage::WebsiteDomainName() const { return PageServer.Request->GetProperty_WebsiteDomainName(); }
void TPage::WritelnString(std::string_view AText) { PageServer.Response->WritelnString(AText); }

bool TPage::IsOldMS() const { return EngineID() == "MS" && EngineVersion() == 6; }

bool TPage::CallPrintEvent(const std::function<void(TObject&)>& AEvent, bool* AHadHandler) {
  // Set before the early return, so the caller's flag is valid with and without a handler.
  if (AHadHandler) *AHadHandler = static_cast<bool>(AEvent);
  if (!AEvent) return true;
  // Each event gets new arguments, so a Continue flag cleared by one handler does not carry over
  // to the next event.
  TPrintHTMLEventArgs args(*PageServer.Response, *this);
  AEvent(args);
  return args.Continue;
}

void TPage::GenerateContent() {
  // The headers may go out with the first part of the page (before the noscript copy is
  // rendered): they must already forbid keeping it.
  PageServer.SetHTTPCacheControlHeaders();
  WriteHTMLStart();
  WriteHTMLHeader();
  WriteHTMLBody();
  // Must run before WriteNoScript, which writes what this step leaves in NoScriptText or
  // CachedNoScript. It comes after the body so that the visible page can be sent while the copy is
  // being rendered.
  GenerateNoScriptHTML();
  WriteNoScript();
  WritelnString("</html>");
}

void TPage::WriteHTMLStart() {
  // A configured document type replaces the whole default start, the XML declaration included.
  const std::string& docType = XApp().HTMLDocType();
  if (!docType.empty()) {
    WritelnString(docType);
  } else {
    // Engine "MS" up to version 6 gets no XML declaration, so the doctype is the first thing it
    // reads.
    if (EngineID() != "MS" || EngineVersion() > 6) WritelnString("<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
    WritelnString("<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.0 Strict//EN\"");
    WritelnString("  \"http://www.w3.org/TR/xhtml1/DTD/xhtml1-strict.dtd\">");
  }
  WritelnString("<html xmlns=\"http://www.w3.org/1999/xhtml\" xml:lang=\"en\" lang=\"en\">");
}

std::string TPage::HTMLEncode(std::string_view AText) { return HTMLEscapeLine(AText); }

void TPage::WriteHTMLHeader() {
  const TCatalog& catalog = Catalog();
  TPageData* page = PageData();
  const std::string theme = ThemeName();

  WritelnString("<head>");
  // The first text that is not empty wins: the one set on this object, the catalog page's title,
  // the application's title. The description below has no application-wide fallback.
  std::string title = fTitle;
  if (title.empty() && page) title = page->Title;
  if (title.empty()) title = catalog.XAppTitle;
  if (!title.empty()) WritelnString("<title>" + HTMLEncode(title) + "</title>");

  std::string generator;
  if (catalog.XAppVersionAvailable) {
    const TVersion& v = catalog.XAppVersion;
    generator = "Build: " + std::to_string(v.Major) + "." + std::to_string(v.Minor) + "." + std::to_string(v.Release) +
                "." + std::to_string(v.Build) + ", ";
  }
  generator += HTMLEncode(catalog.CompilerVersion);
  WritelnString("<meta name=\"generator\" content=\"" + generator + "\" />");

  std::string description = fDescription;
  if (description.empty() && page) description = page->Description;
  if (!description.empty())
    WritelnString("<meta name=\"description\" content=\"" + HTMLEncode(description) + "\">");

  if (page) {
    std::string robots;
    for (int option = seoIndexURL; option <= seoAllowODP; ++option) {
      // The test is inverted: an option that is set writes nothing, one that is missing writes its
      // "no" value. A page with only seoIndexURL and seoAllowArchive gets "nofollow,noodp", and
      // one with all four gets no tag. The option is also the index into cSEOOptionMetaValues, so
      // enum and table must keep the same order.
      if (InSEOOptions(page->SEOOptions, static_cast<TSEOOption>(option))) continue;
      if (!robots.empty()) robots += ",";
      robots += cSEOOptionMetaValues[option];
    }
    if (!robots.empty()) WritelnString("<meta name=\"robots\" content=\"" + robots + "\">");
    if (page->PageWidth != 0)
      WritelnString("<meta name = \"viewport\" content = \"width = " + std::to_string(page->PageWidth) + "\">");
  }

  TPrintHTMLEventArgs args(*PageServer.Response, *this);
  if (XApp().OnPrintHTMLHeader) XApp().OnPrintHTMLHeader(args);
  // A handler that clears Continue replaces the registered procedures and the catalog's header
  // lines. The header links below are written in either case.
  if (args.Continue) {
    CallRegisteredPrintHTMLHeaderProcs(args.Response);
    for (const auto& line : catalog.HTMLHeaders) WritelnString(line.Text);
  }
  for (const auto& link : catalog.HTMLHeaderLinks()) WritelnString(link->GetHTML(catalog));

  WritelnString("<style>a:link {text-decoration:none} </style>");
  WritelnString("<style>a .HijaxLink{} </style>");
  WritelnString("<style>input[type=\"button\"]::-moz-focus-inner { border: 0px;} </style>");
  WritelnString("<script type=\"text/javascript\">");
  WritelnString("var $gv_ = {");
  WritelnString("  siteloadstart:new Date(),");
  // Values inserted between quotes pass through ScriptValue, since a raw quote would end the
  // literal and a closing script tag would end the whole element.
  WritelnString("  mainformid:\"" + ScriptValue(PageServer.Request->UrlDocumentName()) + "\",");
  WritelnString("  securityid:\"\",");
  WritelnString("  contextid:\"\",");
  WritelnString("  xappguid:\"" + ScriptValue(catalog.XAppGUID) + "\",");
  WritelnString("  xappname:\"Quarn\",");
  WritelnString("  startingparameters:\"" + ScriptValue(GetStartingParameters()) + "\",");
  WritelnString("  currenttheme:\"" + ScriptValue(theme) + "\",");
  WritelnString("  currentlanguage:\"" + ScriptValue(LanguageName()) + "\",");
  WritelnString("  charset:\"" + ScriptValue(catalog.XAppBrowserCharSet) + "\",");
  WritelnString("  baseurl:\"" + ScriptValue(catalog.BaseURL()) + "\",");
  WritelnString("  currentprovider:\"\",");
  WritelnString("  serverexception:\"\",");
  WritelnString("  themevalues:null,");
  WritelnString("  controlstyles:{},");
  WritelnString("  formcreatfuncs:{},");
  WritelnString("  loadedscripts:[],");
  WritelnString("  webmethodcreatfuncs:{},");
  WritelnString("  invariantlocale:null,");
  WritelnString("  currentlocale:null,");
  WritelnString(std::string("  enableanimations:") + BoolText(catalog.EnableAnimations) + ",");
  WritelnString(std::string("  enablescreendimming:") + BoolText(catalog.EnableScreenDimming) + ",");
  WritelnString("  domready:false,");
  WritelnString("  scriptinitfuncs:[],");
  WritelnString("  isscriptorapp:false,");
  // The last entry has no comma; an entry added after it needs one here.
  WritelnString("  websitedomainname:\"" + ScriptValue(WebsiteDomainName()) + "\"");
  WritelnString("}");
  WritelnString("</script>");

  const TJScriptManager& scripts = catalog.JScriptManager();
  const std::string language = LanguageName();
  for (const auto& file : scripts.JScriptFiles()) {
    // The framework and application scripts are skipped by address because they are written after
    // the loop, behind the other static files. When isScriptorApp is set they are left out
    // altogether, and so is the theme's script.
    if (!file->IsStatic() || file.get() == scripts.FrameworkScript || file.get() == scripts.XAppScript) continue;
    WritelnString(file->GetHTML(catalog, language));
  }
  if (!isScriptorApp) {
    if (scripts.FrameworkScript) WritelnString(scripts.FrameworkScript->GetHTML(catalog, language));
    if (scripts.XAppScript) WritelnString(scripts.XAppScript->GetHTML(catalog, language));
    // The theme's script, when there is a theme: without one the page would ask for ".js",
    // a resource no catalog has.
    if (!theme.empty()) {
      // For the theme "Dark" the relative part is "Dark.js?cls=code&xid=" and the application's
      // id. The ampersand is escaped only when the address goes into the attribute below.
      const std::string src = PrependURLWithBaseURL(theme + ".js?cls=code&xid=" + catalog.XAppGUID);
      WritelnString("<script src=\"" + HTMLEscape(src) + "\" id=\"_" + HTMLEscape(theme) +
                    "_\" type=\"text/javascript\" defer=\"defer\"></script>");
    }
  }
  WritelnString("</head>");
}

// AStyle goes unescaped into a double-quoted attribute, so it must not contain a double quote.
void TPage::WriteBody(const std::string& AStyle) {
  const bool hidden = Catalog().WebPageAlignment() == paStretched || (EngineID() == "MS" && EngineVersion() <= 7);
  WritelnString("<body style=\"margin:0;padding:0;background:" + AStyle +
                (hidden ? ";overflow:hidden;" : ";overflow:auto;") + "\" onload=\"JMain()\">");
}

void TPage::WriteBackgroundDiv(const std::string& APosition, const std::string& AStyle) {
  WritelnString("<div id=\"\" style=\"position:" + APosition +
                "; left:0px;top:0px;right:0px;bottom:0px;background:" + AStyle + "\"></div>");
}

void TPage::WriteHTMLBody() {
  const TCatalog& catalog = Catalog();
  const TBackground& background = catalog.Background;
  const std::string theme = ThemeName();
  const std::string color = ColorToHtmlHex(background.Color(catalog, theme));
  const bool effect = background.BackgroundEffectDefined(catalog);

  std::string style;
  if (!IsOldMS()) {
    // An effect at least 1 high joins the colour in the body's own background; a lower value gives
    // it a separate fixed layer below. The custom image is likewise drawn once: in the body style
    // without an effect, as a layer with one.
    if (effect) {
      style = color;
      if (background.ImageEffectHeight >= 1) style += " " + background.GetEffectCssStyle(catalog);
    } else {
      style = color + " " + background.CustomImage.CSSStyle(catalog);
    }
  } else {
    // This engine gets a single background and no layers: the colour, plus the custom image unless
    // that is a PNG file. Effect, texture and glare are not drawn for it.
    style = color;
    if (!background.CustomImage.FileName.empty() && !background.CustomImage.IsPngFile())
      style += " " + background.CustomImage.CSSStyle(catalog);
  }
  WriteBody(style);

  if (!IsOldMS()) {
    auto imageDiv = [&](const TBackgroundImage& AImage) {
      if (AImage.FileName.empty()) return;
      WriteBackgroundDiv(AImage.IsFixed() ? "fixed" : "absolute", AImage.CSSStyle(catalog));
    };
    // The order of these calls is the stacking order, as later positioned elements paint over
    // earlier ones: effect, custom image, texture, glare. An image without a file name adds no
    // layer.
    if (effect && background.ImageEffectHeight < 1) WriteBackgroundDiv("fixed", background.GetEffectCssStyle(catalog));
    if (effect) imageDiv(background.CustomImage);
    imageDiv(background.TextureImage);
    imageDiv(background.GlareImage);
  }

  // The result is ignored here and for OnPrintHTMLBodyEnd: these handlers can add to the body but
  // cannot suppress the root table. Only OnPrintLoadingMessage can replace its part, the default
  // message, which a script writes so that clients without scripts do not see it.
  CallPrintEvent(XApp().OnPrintHTMLBodyStart);
  WritelnString("<table id=\"__RootTable\" " + GetWebPageAlignmentStringForTableElement() +
                " border=\"0\" cellspacing=\"0\" cellpadding=\"0\">");
  WritelnString("<tr><td id=\"__RootTD\"><div id=\"__Root\" style=\"height:100%;width:99.9%\">");
  if (CallPrintEvent(XApp().OnPrintLoadingMessage))
    WritelnString("<script type=\"text/javascript\">document.write('<div id=\"__LoadingText\">Loading...</div>')</script>");
  WritelnString("</div></td></tr>");
  WritelnString("</table>");
  CallPrintEvent(XApp().OnPrintHTMLBodyEnd);
  WritelnString("</body>");
}

void TPage::GenerateNoScriptHTML() {
  if (!RootFormData) return;
  if (PageServer.Request->Browser->IsMobileSafari || XApp().SuppressNoScript) return;
  // The copy shows records: only callers who may see documents get it, fresh or cached.
  if (!DocumentAccessAllowed(*PageServer.Request)) return;
  const std::shared_ptr<const TNoScriptRenderer> renderer = CurrentNoScriptRenderer();
  if (!renderer) return;

  // The cache holds one text and no key, so it may serve only one kind of request: the default
  // page without parameters, as a parameter could change what the form shows.
  const bool useCache = IsDefaultPage() && PageServer.Request->URLParameters.empty();
  // On a hit HasNoScriptText stays false, which makes WriteNoScript take CachedNoScript.
  if (useCache && gvNoScriptCache.GetContent(CachedNoScript)) return;

  // Sends the head and body before the slow part, so the browser can start on them. From here on
  // the status and headers can no longer change, which is why a rendering failure is caught below
  // and not turned into an error response.
  PageServer.Response->Flush(PageServer.Request);
  try {
    NoScriptText = (*renderer)(PageServer, *RootFormData);
    // Set only after the assignment has succeeded, so a renderer that raises cannot leave the flag
    // on.
    HasNoScriptText = true;
  } catch (const std::exception& E) {
    // The first part of the page has gone: the page closes without the copy.
    Logger().Error(E, "The noscript copy of form '" + RootFormData->Name + "' could not be rendered.");
    NoScriptText.clear();
    HasNoScriptText = false;
    return;
  }
  // A failed rendering has already returned, so it never reaches the cache and the next request
  // tries again.
  if (useCache) gvNoScriptCache.SetContent(NoScriptText);
}

void TPage::WriteNoScript() {
  if (!PageData()) return;
  WritelnString("<noscript>");
  WritelnString("<table " + GetWebPageAlignmentStringForTableElement() + " border=\"0\" cellspacing=\"0\" cellpadding=\"0\">");
  WritelnString("<tr><td><div style=\"height:100%;width:99.9%\">");
  // The copy is already HTML and is written unescaped. The flag decides, not the length of the
  // text, so an empty fresh copy still counts as fresh. When no copy was made or found,
  // CachedNoScript is empty and the block has no content.
  PageServer.Response->WriteString(HasNoScriptText ? NoScriptText : CachedNoScript);
  WritelnString("</div></td></tr>");
  WritelnString("</table>");
  WritelnString("</noscript>");
}

// ---------------------------------------------------------------------------------------
// The handler.

TPageServer::TPageServer(THttpRequest& aRequest, THttpResponse& aResponse)
    : THttpServer(aRequest, aResponse, "TPageServer") {
  CatalogData = Catalog().GetProperty_PageData(aRequest.UrlPageName());
  // Must follow the lookup above: TPage's constructor reads CatalogData, and would treat the page
  // as unknown if it were still unset.
  Page = std::make_unique<TPage>(*this);
}

TPageServer::~TPageServer() = default;

bool TPageServer::ValidateRequest() {
  if (CatalogData || Page->RootFormData) return true;
  const std::string& pageName = Request->UrlPageName();
  if (SameText(pageName, Catalog().DefaultPageName)) return true;
  // "_blank" is always served, with or without a root form.
  if (SameText(pageName, "_blank")) return true;
  // For "/shop/Nope" the browser is sent to "/shop/". Status 303 makes it fetch that address with
  // GET, whatever method the first request used.
  Response->AddHeader("location", PageRedirectLocation(Request->Url(), pageName));
  Response->SetStatusCode(303);
  return false;
}

void TPageServer::Execute() {
  // The blank page is answered before OnPrintHTML is called, so application handlers do not see
  // it.
  if (SameText(Request->UrlPageName(), "_blank")) {
    Response->WritelnString("<html>");
    Response->WritelnString("<title>Blank Form</title>");
    Response->WritelnString("<head></head>");
    Response->WritelnString("<body></body>");
    Response->WritelnString("</html>");
    return;
  }
  TPrintHTMLEventArgs args(*Response, *Page);
  if (XApp().OnPrintHTML) XApp().OnPrintHTML(args);
  // A handler that clears Continue takes over the whole document: GenerateContent is skipped,
  // including its call that sets the cache headers.
  if (args.Continue) Page->GenerateContent();
}

void TPageServer::HandleException(const std::exception& E) { THttpServer::HandleException(E); }

void InstallBlobDocumentAccessCheck() {
  // Runs inside DocumentAccessAllowed, so a standard exception from the blob check becomes a
  // refusal.
  SetDocumentAccessCheck([](THttpRequest& ARequest) {
    TBlobAccessRequest ask;
    ask.Kind = baRead;
    ask.Request = &ARequest;
    return CheckBlobAccess(ask);
  });
}

// The page handler; the product's start (StartDocuments) makes documents follow the blob
// access check (the caller's session) instead of the loopback default.
void RegisterPageServer() { RegisterHttpServerClass(rkPage, &CreateHttpServer<TPageServer>); }

}  // namespace quarn
