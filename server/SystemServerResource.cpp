/*
 * Answers HTTP requests for resources and browser scripts, taking the content from the catalog,
 * from files of the resource folder or from another server. The constructors do the lookup and
 * leave its result in ResourceData, or in fLargeFileName for a file too big for memory. Execute
 * first compares entity tags, which may end the request with a 304, and then sends whichever of
 * the two is set. Script answers add lines around the script text that set fields of $gv_, and a
 * failed script request is reported through such a line too. The proxy handler shares the script
 * helpers but has its own Execute, which does not use ResourceData.
 */
#include "server/SystemServerResource.h"

#include <sys/stat.h>

#include "base/SafePaths.h"
#include "base/SystemLog.h"
#include "base/TextForms.h"
#include "server/SystemInternet.h"
#include "server/SystemLanguages.h"
#include "server/SystemXApp.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Helpers.

bool IsValidCallbackName(std::string_view AName) {
  if (AName.empty() || AName.size() > cMaxCallbackNameLength) return false;
  // Explicit ASCII ranges keep the test independent of the locale and refuse every byte of a
  // multi-byte UTF-8 character.
  auto head = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' || c == '$'; };
  auto tail = [&](char c) { return head(c) || (c >= '0' && c <= '9'); };
  // True at the start and after each dot, where a digit is not allowed. For "a.b1" it goes false
  // at "a", true at the dot and false at "b", so "1" passes as a tail character; "a.1" fails
  // because "1" cannot start a part.
  bool partStart = true;
  for (char c : AName) {
    if (c == '.') {
      if (partStart) return false;  // ".x", "a..b"
      partStart = true;
      continue;
    }
    if (partStart ? !head(c) : !tail(c)) return false;
    partStart = false;
  }
  return !partStart;  // "a."
}

std::string JScriptStringInHTML(std::string_view AText) { return ScriptStringEscape(AText, TScriptForm::InHTML); }

TDateTime LocalToUTCDateTime(TDateTime ALocal) {
  // Values up to 1.0 count as "no date" and pass unchanged, so that the shift cannot turn them
  // into another odd value.
  if (ALocal <= 1.0) return ALocal;
  // The bias is in minutes and a TDateTime counts days, hence the division by 1440: a bias of 120
  // subtracts 120 / 1440, about 0.083 of a day.
  return ALocal - static_cast<double>(TimeZoneBias()) / 1440.0;
}

// ---------------------------------------------------------------------------------------
// TResourceFileData.

namespace {

std::unique_ptr<TMemoryStream> LoadFileBytes(const std::string& aFileName) {
  auto stream = std::make_unique<TMemoryStream>();
  if (FileExists(aFileName)) stream->LoadFromFile(aFileName);
  // The constructor below narrows the size to int32_t, so a larger stream has to be refused before
  // it gets there.
  if (stream->GetSize() > INT32_MAX) RaiseError("A resource cannot exceed 2 GiB");
  return stream;
}

// The resource folder's files up to this size are held in memory with an entity tag; larger
// ones are sent from disk.
constexpr int64_t cResourceFileMemoryLimit = TResourceData::cETagSizeLimit;

}  // namespace

TResourceFileData::TResourceFileData(const std::string& aFileName, std::string aName)
    : TResourceFileData(LoadFileBytes(aFileName), aFileName, std::move(aName)) {}

// The base is initialised before MemStream, so the stream's memory and size are read while AStream
// still owns it. Moving the pointer afterwards hands over ownership without moving the stream
// object, so the address given to the base stays valid as long as MemStream keeps the stream
// unchanged.
TResourceFileData::TResourceFileData(std::unique_ptr<TMemoryStream> AStream, const std::string& aFileName,
                                     std::string aName)
    : TResourceData(std::move(aName), ExtractFileExt(aFileName), AStream->Memory(),
                    static_cast<int32_t>(AStream->GetSize()), FileExists(aFileName) ? GetFileAge(aFileName) : Now()),
      MemStream(std::move(AStream)) {}

// ---------------------------------------------------------------------------------------
// TAbstractResourceServer.

TAbstractResourceServer::TAbstractResourceServer(THttpRequest& ARequest, THttpResponse& AResponse,
                                                 std::string_view AClassName)
    : THttpServer(ARequest, AResponse, AClassName) {
  // The decoded, folded name: what the request really points at.
  const std::string& name = Request->NormalizedResourceName();
  std::string ext = ExtractFileExt(name);
  // ExtractFileExt keeps the dot; the MIME lookup and the comparisons below take the extension
  // without it.
  if (!ext.empty()) ext.erase(0, 1);
  const TCatalog& catalog = Catalog();
  if (!Request->IsPrivateResource()) {
    // The catalog keeps its resource names with "\" (NormalizeResourceURL).
    const std::string s = NormalizeResourceURL(name);
    ResourceData = catalog.GetProperty_ResourceData(s);
    // Only a name without an extension gets these guesses: "logo" may find "logo.gif" or else
    // "logo.jpg", while a missing "logo.png" stays missing.
    if (!ResourceData && ext.empty()) {
      ResourceData = catalog.GetProperty_ResourceData(s + ".gif");
      if (!ResourceData) ResourceData = catalog.GetProperty_ResourceData(s + ".jpg");
    }
  }
  MIMEtype = catalog.GetMIMEType(ext);
  // These formats are already compressed, so compressing the answer again would cost time and gain
  // next to nothing.
  if (SameText(ext, "PNG") || SameText(ext, "JPG") || SameText(ext, "GIF")) Response->BlockCompression = true;
}

TAbstractResourceServer::~TAbstractResourceServer() = default;

// Both callers come here only while ResourceData is null. On success exactly one of ResourceData
// and fLargeFileName is then set, which is what the Execute methods rely on to choose between
// memory and disk; on failure both stay as they were.
bool TAbstractResourceServer::FindResourceFile() {
  if (Request->IsPrivateResource()) return false;
  const std::string& name = Request->NormalizedResourceName();
  if (IsPrivateResourceName(name)) return false;
  const std::string path = ResolveFileInFolder(XApp().GetPolvexResourceFolder(), name);
  if (path.empty()) return false;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return false;
  // A file of exactly the limit already goes to disk.
  if (st.st_size >= cResourceFileMemoryLimit) {
    fLargeFileName = path;
    return true;
  }
  fOwnedResource = std::make_unique<TResourceFileData>(path, name);
  // A plain pointer into fOwnedResource, so it is valid only as long as that member is neither
  // reset nor replaced.
  ResourceData = fOwnedResource.get();
  return true;
}

std::string TAbstractResourceServer::GetResourceETag() const { return ResourceData ? ResourceData->ETag() : std::string(); }

bool TAbstractResourceServer::BrowserHasValidCopy() const {
  const std::string match = Request->IfNoneMatch();
  // Without a resource the tag is empty, and so is the header's value when the browser sends none.
  // Without the first test the two would match, and a missing resource or a large disk file would
  // be answered with 304.
  return !match.empty() && match == GetResourceETag();
}

void TAbstractResourceServer::Execute() {
  if (!ResourceData && fLargeFileName.empty())
    throw EUnavailableResource("Resource File \"" + Request->UrlFileName() + "\" does not exist!");
  Response->ContentType = MIMEtype;
  const std::string etag = GetResourceETag();
  if (!etag.empty()) Response->AddHeader("ETag", etag);
}

void TAbstractResourceServer::HandleException(const std::exception& E) {
  Response->Clear();
  // A file already chosen for sending has to be dropped as well, or it could still go out as the
  // body of the 404. The headers removed below describe the resource that was not delivered.
  Response->ResetTransmitFile();
  Response->HeadersOnly = false;
  Response->RemoveHeader("ETag");
  Response->RemoveHeader("Last-Modified");
  Response->AddHeader("Cache-Control", "no-store");
  Response->SetStatusCode(404);
}

void TAbstractResourceServer::LogException(const std::exception& E) {
  if (!dynamic_cast<const EUnavailableResource*>(&E)) {
    THttpServer::LogException(E);
    return;
  }
  std::string text;
  FormatErrorText(E, text);
  Logger().Warn(text);
}

// In seconds: 365 days of 86,400 seconds.
int64_t TAbstractResourceServer::GetProperty_CacheMaxAgeValue() { return 31536000; }

TDateTime TAbstractResourceServer::GetProperty_LastModifiedDate() {
  if (ResourceData) return LocalToUTCDateTime(ResourceData->LastModified);
  if (!fLargeFileName.empty()) {
    // This timestamp is returned without conversion, whereas a resource's LastModified is local
    // time and goes through LocalToUTCDateTime.
    const TDateTime stamp = GetFileModificationTimestamp(fLargeFileName);
    if (stamp > 1.0) return stamp;
  }
  return UTCNow();
}

// ---------------------------------------------------------------------------------------
// TResourceServer.

TResourceServer::TResourceServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : TAbstractResourceServer(ARequest, AResponse, AClassName) {
  // The catalog wins over the folder: a file is looked for only when the base constructor found
  // nothing.
  if (!ResourceData) FindResourceFile();
}

void TResourceServer::Execute() {
  if (BrowserHasValidCopy()) {
    Send304NotModifiedResponse();
    Response->ContentType = MIMEtype;
    return;
  }
  // Throws when there is neither a resource nor a large file, so the else branch below can count
  // on fLargeFileName being set.
  TAbstractResourceServer::Execute();
  if (ResourceData) {
    if (ResourceData->DataSize() > 0) Response->WriteBuffer(ResourceData->DataMemory(), ResourceData->DataSize());
  } else {
    Response->SetFileToTransmit(fLargeFileName);
  }
}

// ---------------------------------------------------------------------------------------
// TScriptServer.

TScriptServer::TScriptServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : TAbstractResourceServer(ARequest, AResponse, AClassName) {
  // Drops what the base constructor found. Its search knows nothing of debug modules and may have
  // settled on a ".gif" or ".jpg" for a name without an extension; kept, that result would block
  // the script lookups below.
  ResourceData = nullptr;
  if (Request->IsPrivateResource()) return;
  const TCatalog& catalog = Catalog();
  const std::string& name = Request->NormalizedResourceName();
  if (HttpServerHost().GetServerMode() == rmDebug || SameText(Request->GetURLParameterValue("dbg"), "true"))
    ResourceData = catalog.GetProperty_BrowserDebugModule(name);
  // Also the fallback in debug mode when the catalog has no debug module of this name.
  if (!ResourceData) ResourceData = catalog.GetProperty_ResourceData(name);
  if (!ResourceData) FindResourceFile();
}

std::string TScriptServer::ScriptName() const {
  const std::string& name = Request->NormalizedResourceName();
  const std::string ext = ExtractFileExt(name);
  // The extension is cut with its dot, so "lib/menu.js" gives "lib/menu"; a name without an
  // extension comes back whole.
  return name.substr(0, name.size() - ext.size());
}

std::string TScriptServer::ScriptContentType() const {
  return "application/x-javascript; charset=\"" + Catalog().XAppBrowserCharSet + "\"";
}

std::string TScriptServer::GetServiceURL(std::string_view AHost) const {
  // Without a colon, find returns npos and the whole host is kept. A host of "shop:8080" with the
  // base URL "/app/" gives "shop/app"; a base URL of "/" becomes empty and leaves "shop".
  std::string_view host = AHost.substr(0, AHost.find(':'));
  std::string_view base = Catalog().BaseURL();
  if (!base.empty() && base.front() == '/') base.remove_prefix(1);
  if (!base.empty() && base.back() == '/') base.remove_suffix(1);
  if (base.empty()) return std::string(host);
  return std::string(host) + "/" + std::string(base);
}

void TScriptServer::WriteCallbackLine(bool ALineEnd) {
  const std::string cbf = Request->GetURLParameterValue("cbf");
  if (cbf.empty()) return;
  // The name is evaluated as script: only a plain function name is taken.
  if (!IsValidCallbackName(cbf)) {
    // A refused name costs only this line; the rest of the answer is still written.
    Logger().Warn("Script callback refused: the name is not an identifier", ClassName());
    return;
  }
  const std::string line = "window.setTimeout(\"" + cbf + "\",1);";
  if (ALineEnd)
    Response->WritelnString(line);
  else
    Response->WriteString(line);
}

void TScriptServer::WriteLocalizedBrowserConsts(std::string_view AScriptName,
                                                const TBrowserLocalizableConstsInfo& BrowserConsts) {
  // The texts are escaped for a script string when the language files are read; the used
  // names that are not identifiers are left out.
  const std::string declaration =
      BuildLocalizedConstsDeclaration(BrowserConsts, Catalog().Languages(), Request->Language(), AScriptName);
  if (!declaration.empty()) Response->WritelnString(declaration);
}

void TScriptServer::Execute() {
  if (BrowserHasValidCopy()) {
    Send304NotModifiedResponse();
    return;
  }
  TAbstractResourceServer::Execute();
  // Has to follow the base Execute, which sets the content type to MIMEtype.
  Response->ContentType = ScriptContentType();
  if (!ResourceData) {
    // A script too large for memory goes as it is.
    Response->SetFileToTransmit(fLargeFileName);
    return;
  }

  std::string provider;
  // For other request kinds the provider stays empty but is still written, so a value left by an
  // earlier script does not linger in the page.
  if (Request->RequestKind() == rkExtScript) provider = GetServiceURL(Request->Host());
  Response->WriteString("$gv_.currentprovider=\"" + JScriptStringInHTML(provider) + "\";");

  const std::string_view script = ResourceData->View();
  const std::string name = ExtractFileName(ScriptName());
  const TCatalog& catalog = Catalog();
  const TBrowserLocalizableConstsInfo* info = nullptr;
  if (catalog.Languages().IsLanguageAvailable(Request->Language()))
    info = catalog.JScriptManager().GetBrowserLocalizableConstsInfo(name);
  // The signs are tested before the casts, since a negative value would turn into a huge size_t.
  // In a script of 100 characters, StartPos 20 and Length 30 keep characters 0 to 19, put the new
  // declaration next and go on from 50. StartPos 90 and Length 20 reach 110, so the script is sent
  // unchanged.
  if (info && info->StartPos >= 0 && info->Length >= 0 &&
      static_cast<size_t>(info->StartPos) + static_cast<size_t>(info->Length) <= script.size()) {
    const size_t start = static_cast<size_t>(info->StartPos);
    Response->WriteString(script.substr(0, start));
    WriteLocalizedBrowserConsts(name, *info);
    Response->WriteString(script.substr(start + static_cast<size_t>(info->Length)));
  } else {
    Response->WriteString(script);
  }

  // The browser evaluates the timer's text only after the running script has ended, so the line
  // below, which clears the exception, has taken effect by then.
  WriteCallbackLine(true);
  Response->WritelnString("$gv_.serverexception=\"\";");
}

// Unlike the base version, this one does not clear the response, so text already written stays in
// front of the error line. TProxyScriptServer inherits it, and a refused proxy caller is therefore
// reported in the same way.
void TScriptServer::HandleException(const std::exception& E) {
  std::string errorText;
  FormatErrorTextForClient(E, errorText);
  Response->ResetTransmitFile();
  Response->RemoveHeader("ETag");
  Response->RemoveHeader("Last-Modified");
  // A failure is not to be kept in place of the script.
  Response->AddHeader("Cache-Control", "no-store");
  Response->ContentType = ScriptContentType();
  Response->WriteString("$gv_.serverexception=\"" + JScriptStringInHTML(errorText) + "\";");
  WriteCallbackLine(false);
}

// ---------------------------------------------------------------------------------------
// TProxyScriptServer.

TProxyScriptServer::TProxyScriptServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : TScriptServer(ARequest, AResponse, AClassName) {}

void TProxyScriptServer::Execute() {
  // Checked before anything is forwarded, so a refused caller causes no request to the other
  // server.
  if (!ProxyCallerAllowed(*Request)) throw Exception(std::string(cProxyCallerRefused));
  TProxySource source;
  source.QueryString = Request->RawQuery();
  source.ServiceURL = Request->GetURLParameterValue("ServiceURL");
  source.FileName = "/" + Request->UrlFileName();
  source.ForwardedProto = Request->XForwardedProto();
  source.Https = Request->Https();
  source.DebugMode = HttpServerHost().GetServerMode() == rmDebug;
  // What comes back is run as script of this site: never let it pass for a page.
  Response->ContentType = ScriptContentType();
  TProxyHttpRequest proxy;
  if (!SameText(Request->GetURLParameterValue("Generic"), "true")) {
    // In this mode the handler adds no lines of its own; the body is left entirely to the proxy
    // call.
    proxy.Run(source, "xcode", "GET", nullptr, *Response);
    return;
  }
  const std::string name = JScriptStringInHTML(ScriptName());
  // Written before the fetched script, so that the script and the push below both see the right
  // provider.
  Response->WritelnString("$gv_.currentprovider=\"" + JScriptStringInHTML(source.ServiceURL) + "\";");
  proxy.Run(source, "", "GET", nullptr, *Response);
  // The list is created only when absent, so providers recorded earlier are kept: the same script
  // loaded from two servers ends with two entries. Loading it again from the same server adds
  // another entry.
  Response->WritelnString("if ($gv_.loadedscripts[\"" + name + "\"]==null) {");
  Response->WritelnString("   $gv_.loadedscripts[\"" + name + "\"]=[];");
  Response->WritelnString("}");
  Response->WritelnString("$gv_.loadedscripts[\"" + name + "\"].push($gv_.currentprovider);");
  WriteCallbackLine(true);
  Response->WritelnString("$gv_.serverexception=\"\";");
}

// ---------------------------------------------------------------------------------------
// Registration (RegisterServerHandlers).

void RegisterResourceHandlers() {
  RegisterHttpServerClass(rkResource, &CreateHttpServer<TResourceServer>);
  RegisterHttpServerClass(rkScript, &CreateHttpServer<TScriptServer>);
  // Both script kinds share one class; its Execute tells them apart by RequestKind when it sets
  // the provider.
  RegisterHttpServerClass(rkExtScript, &CreateHttpServer<TScriptServer>);
  RegisterHttpServerClass(rkScriptProxy, &CreateHttpServer<TProxyScriptServer>);
}

}  // namespace quarn
