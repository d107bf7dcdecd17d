#include "server/SystemServer.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>

#include "base/CommonUtils.h"
#include "base/HostNames.h"
#include "base/MultipartSplitter.h"
#include "base/RepeatedFaultLog.h"
#include "base/SafePaths.h"
#include "base/SystemExceptions.h"
#include "base/SystemLog.h"
#include "base/SystemSoap.h"
#include "base/StoredFile.h"
#include "base/SystemUtilities.h"
#include "base/VolumeFull.h"
#include "base/TextForms.h"
#include "base/UnicodeText.h"
#include "server/BodyBound.h"
#include "server/ClientErrorStatus.h"
#include "server/RequestBody.h"
#include "server/SystemInternet.h"

namespace quarn {

namespace {

// ---------------------------------------------------------------------------------------
// Small text helpers.

bool IsUtf8Charset(std::string_view charset) {
  return charset.empty() || SameText(charset, "utf-8") || GetCharsetCodepage(charset) == CP_UTF8;
}

// Splits at `sep`, dropping empty pieces.
std::vector<std::string_view> SplitNonEmpty(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The key escaping of the response cache: the characters that separate its parts.
void AppendKeyPart(std::string& key, std::string_view part) {
  static const TPercentSet separators = [] {
    TPercentSet set{};
    for (unsigned char c : std::string_view("%&=()#")) set[c] = true;
    return set;
  }();
  key += PercentEncode(part, separators);
}

// Whether If-None-Match names the entity tag: the whole header, or one of its
// comma-separated tags (a weak "W/" prefix and enclosing quotes ignored), or "*".
bool ETagMatches(std::string_view header, std::string_view etag) {
  if (header == etag) return true;
  auto unquote = [](std::string_view t) {
    while (!t.empty() && (t.front() == ' ' || t.front() == '\t')) t.remove_prefix(1);
    while (!t.empty() && (t.back() == ' ' || t.back() == '\t')) t.remove_suffix(1);
    if (t.size() >= 2 && (t[0] == 'W' || t[0] == 'w') && t[1] == '/') t.remove_prefix(2);
    if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
    return t;
  };
  std::string_view want = unquote(etag);
  if (want.empty()) return false;
  for (std::string_view item : SplitNonEmpty(header, ',')) {
    std::string_view tag = unquote(item);
    if (tag == "*" || tag == want) return true;
  }
  return false;
}

// The whole-second count of a date-time (HTTP dates carry no fractions).
long long WholeSeconds(TDateTime dt) { return static_cast<long long>(std::floor(dt * 86400.0 + 1e-6)); }

constexpr int64_t cNoContentLength = -1;
constexpr int64_t cBadContentLength = -2;

// A decimal Content-Length: cNoContentLength when there is none, cBadContentLength when it is
// not a decimal number; a number beyond 64 bits counts as the largest.
int64_t ParseContentLength(std::string_view text) {
  std::string t = Trim(text);
  if (t.empty()) return cNoContentLength;
  int64_t v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return cBadContentLength;
    const int d = c - '0';
    v = v > (INT64_MAX - d) / 10 ? INT64_MAX : v * 10 + d;
  }
  return v;
}

// Whether a coding of Accept-Encoding is acceptable: named, and its q value (when given)
// above zero.
bool AcceptsCoding(std::string_view acceptEncoding, std::string_view coding) {
  for (std::string_view item : SplitNonEmpty(acceptEncoding, ',')) {
    size_t semi = item.find(';');
    std::string name = Trim(item.substr(0, semi));
    if (!SameText(name, coding)) continue;
    if (semi == std::string_view::npos) return true;
    std::string params = LowerCase(item.substr(semi + 1));
    size_t q = params.find("q=");
    if (q == std::string::npos) return true;
    double value = StrToFloat(Trim(std::string_view(params).substr(q + 2)));
    return value > 0;
  }
  return false;
}

// The page matching of the request parser: the first mask of the page that matches the
// URL pieces decides; the pieces after the mask's path pieces become page parameters.
bool PageMatchesURL(const TPageData& page, const std::vector<std::string_view>& pieces, std::string& pageName,
                    std::vector<std::unique_ptr<TPageParameter>>& params) {
  for (size_t m = 0; m < page.UrlMasks.size(); ++m) {
    const std::vector<std::string>& mask = page.UrlMasks[m];
    size_t pathCount = m < page.ParamMaskIndices.size() ? static_cast<size_t>(page.ParamMaskIndices[m]) : mask.size();
    if (pieces.size() > mask.size()) continue;
    if (!page.OpenParams && pieces.size() != mask.size()) continue;
    if (pieces.size() < pathCount) continue;
    bool same = true;
    for (size_t i = 0; i < pathCount && same; ++i) same = SameText(mask[i], pieces[i]);
    if (!same) continue;
    pageName = page.Name;
    for (size_t i = pathCount; i < pieces.size(); ++i)
      params.push_back(std::make_unique<TPageParameter>(mask[i], std::string(pieces[i])));
    return true;
  }
  return false;
}

struct TKindName {
  std::string_view Cls;
  TRequestKind Kind;
};

constexpr TKindName cKindNames[] = {
    {"form", rkForm},         {"soap", rkSoap},       {"rep", rkReport},         {"blob", rkBlob},
    {"code", rkScript},       {"res", rkResource},    {"upl", rkFileUpload},     {"file", rkFile},
    {"spxy", rkSoapProxy},    {"uplS3", rkFileUploadS3}, {"dbg", rkDebugConsole}, {"test", rkTestConnection},
    {"json", rkJSON},         {"jpxy", rkJSONProxy},  {"xform", rkExtForm},      {"xcode", rkExtScript},
    {"cpxy", rkScriptProxy},  {"fpxy", rkFormProxy},  {"upxy", rkFileUploadProxy},
};

// A stream that passes writes on and refuses the write that brings the total to the limit.
// The adapter that reads the body learns the limit from it (TBodyBound) and refuses a body
// that announces more before its bytes come.
class TLimitedBodyStream : public TWriteOnlyStream, public TBodyBound {
 public:
  TLimitedBodyStream(TStream& target, int64_t limit, THttpRequest& request, void (*refuse)(THttpRequest&))
      : FTarget(target), FLimit(limit), FRequest(request), FRefuse(refuse) {}
  int64_t Write(const void* buffer, int64_t count) override {
    if (count <= 0) return 0;
    FTotal += count;
    if (FLimit != THttpRequest::cNoBodyLimit && (FLimit < 0 || FTotal >= FLimit)) FRefuse(FRequest);
    return FTarget.Write(buffer, count);
  }
  // A pass-through has no position but the count written.
  int64_t GetSize() override { return FTotal; }
  int64_t Total() const { return FTotal; }
  int64_t BodyBound() const override {
    if (FLimit == THttpRequest::cNoBodyLimit) return -1;
    return FLimit < 0 ? 0 : FLimit;
  }
  [[noreturn]] void RefuseBodyPastBound() override {
    FRefuse(FRequest);
    throw std::logic_error("the body's refusal returned");
  }

 private:
  TStream& FTarget;
  int64_t FLimit;
  int64_t FTotal = 0;
  THttpRequest& FRequest;
  void (*FRefuse)(THttpRequest&);
};

// Puts `message` into the host's log data and raises it as a client error with `code`.
[[noreturn]] void RefuseRequest(THttpRequest& request, std::string_view message, int32_t code) {
  request.ServerImplementation->SetProperty_LogData(std::string(message));
  RaiseClientError(message, code, llWarn);
}

[[noreturn]] void RefuseRequestBody(THttpRequest& request) { RefuseRequest(request, cRequestTooLargeMessage, 413); }

}  // namespace

// ---------------------------------------------------------------------------------------
// Request kinds and item styles.

TRequestKind RequestKindFromCls(std::string_view ACls) {
  if (ACls.empty()) return rkUnknown;
  for (const TKindName& k : cKindNames)
    if (SameText(k.Cls, ACls)) return k.Kind;
  return rkUnknown;
}

TBrowserCacheStyle GetBrowserCacheStyle(const TItemData& AItem) {
  if (AItem.BrowserCachingStyle == bcsForbidden) return ccNoStore;
  return AItem.AllowProxyCaching ? ccPublic : ccPrivate;
}

// ---------------------------------------------------------------------------------------
// URL encoding.

std::string Utf8ToNativeString(std::string_view AText) {
  const std::string& charset = Catalog().XAppBrowserCharSet;
  if (IsUtf8Charset(charset)) return std::string(AText);
  return UTF8StringToLatinString(AText, charset);
}

std::string NativeToUtf8String(std::string_view AText) {
  const std::string& charset = Catalog().XAppBrowserCharSet;
  if (IsUtf8Charset(charset)) return std::string(AText);
  return LatinStringToUTF8String(AText, charset);
}

std::string encodeURIComponent(std::string_view AText) {
  return EncodeURLComponent(NativeToUtf8String(AText), TUrlKeep::ScriptComponent);
}

std::string decodeURIComponent(std::string_view AText) {
  const std::string out = PercentDecode(AText, TPercentDecode::QueryLenient);
  if (!IsValidUtf8(out)) return {};
  return Utf8ToNativeString(out);
}

bool IsOldVersionURL(std::string_view AText) {
  static constexpr std::string_view cMarker = "v2url=1";
  size_t p = AText.find(cMarker);
  if (p == std::string_view::npos || p == 0) return false;
  bool before = AText[p - 1] == '&' || AText[p - 1] == '?' || (p >= 3 && AText.substr(p - 3, 3) == "%26");
  if (!before) return false;
  std::string_view after = AText.substr(p + cMarker.size());
  return after.empty() || after.front() == '&' || after.substr(0, 3) == "%26";
}

std::string NormalizeResourceName(std::string_view AName) {
  return FoldURLPath(PercentDecode(AName, TPercentDecode::Path));
}

bool IsPrivateResourceName(std::string_view ANormalizedName) {
  std::vector<std::string_view> parts;
  for (std::string_view p : SplitNonEmpty(ANormalizedName, '/'))
    for (std::string_view q : SplitNonEmpty(p, '\\')) parts.push_back(q);
  if (parts.empty()) return false;
  if (StartsText(parts.front(), "Private")) return true;
  for (size_t i = 1; i < parts.size(); ++i)
    if (SameText(parts[i], "Private") && EndsText(parts[i - 1], "Resources")) return true;
  return false;
}

// ---------------------------------------------------------------------------------------
// Browser.

TBrowser::TBrowser(std::string_view AUserAgent) {
  const std::string ua = UpperCase(AUserAgent);
  if (ua.find("WIN") != std::string::npos)
    Platform = "WIN";
  else if (ua.find("MAC") != std::string::npos)
    Platform = "MAC";
  else if (ua.find("LINUX") != std::string::npos)
    Platform = "LNX";

  struct TEngine {
    std::string_view Search, Engine, ID;
    int MajorDigits, MinorDigits;  // -1: any number of digits
  };
  static constexpr TEngine cEngines[] = {
      {"SAFARI", "SAFARI", "SF", -1, -1},       {"OPERA", "OPERA", "OP", -1, -1}, {"MSIE", "MSIE", "MS", -1, -1},
      {"KONQUEROR", "KONQUEROR", "KQ", -1, -1}, {"GECKO", "GECKO", "GK", 4, 2},
  };
  for (const TEngine& e : cEngines) {
    size_t pos = ua.find(e.Search);
    if (pos == std::string::npos) continue;
    Engine = e.Engine;
    EngineID = e.ID;
    size_t i = pos + e.Search.size() + 1;
    auto skip = [&] {
      while (i < ua.size() && (ua[i] == ' ' || ua[i] == '/' || ua[i] == '.')) ++i;
    };
    auto number = [&](int maxDigits) {
      int32_t v = 0;
      int count = 0;
      while (i < ua.size() && ua[i] >= '0' && ua[i] <= '9' && (maxDigits < 0 || count < maxDigits)) {
        if (v < 100000000) v = v * 10 + (ua[i] - '0');
        ++i;
        ++count;
      }
      return v;
    };
    skip();
    Version = number(e.MajorDigits);
    skip();
    MinorVersion = number(e.MinorDigits);
    break;
  }
  if (Engine.empty() && SameText(AUserAgent, "Mozilla/3.0 (compatible; Indy Library)")) {
    Engine = "INDY";
    EngineID = "IN";
  }
  Identifier = Engine + "(" + EngineID + ") " + std::to_string(Version) + "." + std::to_string(MinorVersion) + " " +
               Platform;
  IsChrome = ua.find("CHROME") != std::string::npos;
  IsMobileSafari = EngineID == "SF" && ua.find("MOBILE") != std::string::npos;
  size_t open = ua.find('('), semi = ua.find(';');
  if (open != std::string::npos && semi != std::string::npos && open < semi) {
    std::string_view device = std::string_view(ua).substr(open + 1, semi - open - 1);
    IsiPad = device == "IPAD";
    IsiPhone = device == "IPHONE";
    IsiPod = device == "IPOD";
  }
  IsMobile = IsMobileSafari;
}

// ---------------------------------------------------------------------------------------
// The request.

THttpRequest::THttpRequest(THttpServerImplementation& AServerImplementation)
    : ServerImplementation(&AServerImplementation) {
  Browser = std::make_unique<TBrowser>(UserAgent());
  ParseURL();
  Timer = std::make_unique<TTimer>("HttpRequest");
  Timer->Start();
}

THttpRequest::~THttpRequest() {
  // The base URL this request detected is its own; the thread's next request finds its own.
  Catalog().ResetCurrentBaseURL();
}

void THttpRequest::ParseURL() {
  BuildSystemURLParameters();
  SetUrlResourceName();
  SetUrlDocumentName();
  SetRequestKind();
  Catalog().DetectCurrentBaseURL(Url());
  if (fRequestKind == rkPage) SetPageNameAndCleanURLParameters();
  fNormalizedResourceName = NormalizeResourceName(fUrlFileName);
}

void THttpRequest::BuildSystemURLParameters() {
  std::string query = RawQuery();
  if (IsOldVersionURL(query)) query = Query();
  std::string_view rest = query;
  while (true) {
    size_t amp = rest.find('&');
    std::string_view item = amp == std::string_view::npos ? rest : rest.substr(0, amp);
    // An empty item (a doubled or leading "&") ends the list.
    if (item.empty()) break;
    auto param = std::make_unique<TURLParameter>();
    size_t eq = item.find('=');
    if (eq == std::string_view::npos) {
      param->Name = item;
    } else {
      param->Name = item.substr(0, eq);
      param->Value = decodeURIComponent(item.substr(eq + 1));
    }
    URLParameters.push_back(std::move(param));
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
    if (rest.empty()) break;
  }
}

void THttpRequest::SetUrlResourceName() {
  std::string url = Url();
  std::string_view name = url;
  name = name.substr(0, name.find('?'));
  if (!name.empty() && name.front() == '/') name.remove_prefix(1);

  // The folder is matched as the virtual-folder test does (one more leading "/" of the
  // name ignored, the folder without its own leading and trailing "/"); the folder and the
  // "/" after it are removed.
  auto strip = [&name](std::string_view folder) {
    if (!URLMatchesVirtualFolder(name, folder)) return false;
    if (!folder.empty() && folder.front() == '/') folder.remove_prefix(1);
    if (!folder.empty() && folder.back() == '/') folder.remove_suffix(1);
    std::string_view rest = name;
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    rest.remove_prefix(std::min(folder.size(), rest.size()));
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    name = rest;
    return true;
  };

  const TCatalog& catalog = Catalog();
  std::string module = ExtractFileName(catalog.GetProperty_ModuleFileName());
  if (module.empty() || !strip(module)) {
    for (const auto& base : catalog.BaseURLs())
      if (strip(base.Text)) break;
  }
  fUrlFileName = name;
}

void THttpRequest::SetUrlDocumentName() {
  size_t dot = fUrlFileName.rfind('.');
  fUrlDocumentName = dot == std::string::npos ? fUrlFileName : fUrlFileName.substr(0, dot);
}

void THttpRequest::SetRequestKind() {
  std::string cls = GetURLParameterValue("cls");
  if (cls.empty()) {
    fRequestKind = rkPage;
    if (!ExtractFileExt(fUrlFileName).empty()) {
      const TCatalog& catalog = Catalog();
      if (catalog.GetProperty_ResourceData(fUrlFileName) || catalog.ResourceFileExists(fUrlFileName))
        fRequestKind = rkResource;
    }
    return;
  }
  fRequestKind = RequestKindFromCls(cls);
}

void THttpRequest::SetPageNameAndCleanURLParameters() {
  if (fUrlFileName.empty() || fUrlFileName == "/" ||
      (fUrlFileName.find('_') != std::string::npos && fUrlFileName.find("Cache/Index") != std::string::npos)) {
    fUrlPageName = GetDefaultPageName();
    fUrlFileName = fUrlPageName;
    fUrlDocumentName = fUrlPageName;
    return;
  }
  std::vector<std::string_view> pieces = SplitNonEmpty(fUrlFileName, '/');
  // Only the best page's parameters count; those of a page that gave way are dropped.
  std::string best;
  std::vector<std::unique_ptr<TPageParameter>> bestParams;
  for (const auto& page : Catalog().PageDataList) {
    std::string matched;
    std::vector<std::unique_ptr<TPageParameter>> params;
    if (!PageMatchesURL(*page, pieces, matched, params) || matched.size() <= best.size()) continue;
    best = std::move(matched);
    bestParams = std::move(params);
  }
  for (auto& p : bestParams) {
    std::erase_if(URLParameters, [&p](const std::unique_ptr<TURLParameter>& u) { return SameText(u->Name, p->Name); });
    URLParameters.push_back(std::move(p));
  }
  fUrlPageName = best.empty() ? fUrlFileName : best;
}

bool THttpRequest::IsPrivateResource() const {
  if (IsPrivateFile(fUrlFileName) || IsPrivateResourceName(fNormalizedResourceName)) return true;
  // Decoded again until nothing changes, so that no layer of escapes hides the folder.
  std::string name = fNormalizedResourceName;
  for (int round = 0; round < 4; ++round) {
    std::string next = NormalizeResourceName(name);
    if (next == name) break;
    name = std::move(next);
    if (IsPrivateResourceName(name)) return true;
  }
  // The whole path decoded before the base URL is taken off: "/%71uarn/Private/x".
  std::string url = Url();
  std::string path = NormalizeResourceName(std::string_view(url).substr(0, url.find('?')));
  if (IsPrivateResourceName(path)) return true;
  for (const auto& base : Catalog().BaseURLs()) {
    std::string folder = NormalizeResourceName(base.Text);
    if (folder.empty()) continue;
    if (StartsText(path, folder) && path.size() > folder.size() && path[folder.size()] == '/' &&
        IsPrivateResourceName(std::string_view(path).substr(folder.size() + 1)))
      return true;
  }
  return false;
}

TURLParameter* THttpRequest::GetURLParameterByName(std::string_view AName) const {
  for (const auto& p : URLParameters)
    if (SameText(p->Name, AName)) return p.get();
  return nullptr;
}

std::string THttpRequest::GetURLParameterValue(std::string_view AName) const {
  TURLParameter* p = GetURLParameterByName(AName);
  return p ? p->Value : std::string();
}

int32_t THttpRequest::GetTimeZoneOffset() const {
  for (auto it = URLParameters.rbegin(); it != URLParameters.rend(); ++it)
    if (SameText((*it)->Name, "tzo")) return StrToInt((*it)->Value);
  return 0;
}

std::string THttpRequest::GetThemeName() const {
  for (auto it = URLParameters.rbegin(); it != URLParameters.rend(); ++it)
    if (SameText((*it)->Name, "thm")) return (*it)->Value;
  return {};
}

std::string THttpRequest::Language() const { return GetURLParameterValue("lng"); }
std::string THttpRequest::Locale() const { return GetURLParameterValue("loc"); }

std::string THttpRequest::GetFieldByName(const std::string& AName) const {
  return ServerImplementation->GetFieldByName(AName);
}

bool THttpRequest::Https() const { return GetFieldByName("HTTPS") == "on"; }

std::string THttpRequest::BoundaryString() const {
  std::string type = ContentType();
  size_t p = LowerCase(type).find("boundary=");
  if (p == std::string::npos) return {};
  std::string_view b = std::string_view(type).substr(p + 9);
  // A parameter after the boundary, and quotes around it, are not part of it.
  if (!b.empty() && b.front() == '"') {
    b.remove_prefix(1);
    b = b.substr(0, b.find('"'));
  } else {
    b = b.substr(0, b.find(';'));
    while (!b.empty() && (b.back() == ' ' || b.back() == '\t')) b.remove_suffix(1);
  }
  return "--" + std::string(b);
}

bool THttpRequest::IsLocalHost() const {
  std::string host = Host();
  return LowerCase(host).find("localhost") != std::string::npos || host.find("127.0.0.1") != std::string::npos;
}

namespace {

// An address as a header may carry it: "1.2.3.4", "1.2.3.4:80", "::1", "[::1]:80".
std::string BareAddress(std::string_view AText) {
  const std::string address = Trim(AText);
  if (!address.empty() && address.front() == '[') {
    const size_t close = address.find(']');
    return close == std::string::npos ? std::string() : address.substr(1, close - 1);
  }
  const size_t colon = address.find(':');
  if (colon != std::string::npos && address.find(':', colon + 1) == std::string::npos)
    return address.substr(0, colon);  // IPv4 with a port
  return address;
}

}  // namespace

namespace {

// A request from a trusted proxy that names no client of its own in X-Forwarded-For (none,
// an empty entry, or only trusted proxies) is not taken as one from this machine, and the
// access control "None" refuses it with a bare "Access denied!": the reason is said here,
// at most once a minute for each proxy address. A caller on this machine that reaches the
// server directly from an address listed as a proxy meets this.
void WarnOfProxyRequestWithoutClient(const std::string& AProxy, std::string_view AForwardedFor) {
  static TRepeatedFaultLog warned(std::chrono::minutes(1));  // only listed proxies get in
  if (!warned.Occurred(AProxy).Say) return;
  const std::string named = AForwardedFor.empty()
                                ? std::string("no X-Forwarded-For header")
                                : "X-Forwarded-For \"" + JSONEscape(AForwardedFor.substr(0, 200)) + "\"";
  Logger().Warn("A request from " + AProxy +
                ", which [Proxies] Trusted of the application ini lists as a proxy, names no client of its own (" +
                named +
                "): it is not taken as a caller on this machine, and the access control \"None\" refuses it. A "
                "caller on this machine that reaches the server directly from that address meets this: list only "
                "proxies there, and let each proxy send X-Forwarded-For. (Said at most once a minute for each "
                "proxy.)");
}

}  // namespace

bool IsLoopbackPeerAddress(std::string_view AAddress) {
  const std::string address = BareAddress(AAddress);
  return !address.empty() && IsLoopbackIPAddress(address);
}

namespace {

// The client that a request from a trusted proxy names in X-Forwarded-For: the right-most
// entry is the one the nearest proxy added; entries added by further trusted proxies are
// passed over. Empty when it names none (no header, an empty entry, only trusted proxies).
std::string ForwardedClient(const std::string& AForwardedFor) {
  std::vector<std::string> entries;
  for (std::string_view rest = AForwardedFor;;) {
    const size_t comma = rest.find(',');
    entries.push_back(BareAddress(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (it->empty()) break;
    if (IsTrustedProxy(*it)) continue;
    return *it;
  }
  return {};
}

}  // namespace

bool THttpRequest::PeerIsLocal() const {
  const std::string peer = RemoteAddress();
  if (!IsTrustedProxy(peer)) return IsLoopbackPeerAddress(peer);
  // A trusted proxy: the caller is the client it names.
  const std::string header = GetFieldByName("HTTP_X_FORWARDED_FOR");
  const std::string client = ForwardedClient(header);
  if (!client.empty()) return IsLoopbackPeerAddress(client);
  // No client named: nobody is known to be on this machine.
  WarnOfProxyRequestWithoutClient(BareAddress(peer), header);
  return false;
}

std::string THttpRequest::ClientAddress() const {
  const std::string peer = RemoteAddress();
  if (IsTrustedProxy(peer)) {
    std::string client = ForwardedClient(GetFieldByName("HTTP_X_FORWARDED_FOR"));
    if (!client.empty()) return client;
  }
  return BareAddress(peer);
}

const std::shared_ptr<TSpooledBytesHold>& THttpRequest::BodyHold() {
  if (!fBodyHold) {
    fBodyHold = std::make_shared<TSpooledBytesHold>();
    fBodyHold->SetSender(ClientAddress(), AnnouncedBodyLength());
  }
  return fBodyHold;
}

// ---------------------------------------------------------------------------------------
// Who may send a request.

namespace {

// "host[:port]" split into the host and its port, `ADefaultPort` when it names none. False
// for an empty host and for a port that is no decimal number up to 65535. The colons of an
// IPv6 address in brackets are no port separators.
bool SplitHostPort(std::string_view AText, int ADefaultPort, std::string_view& AHost, int& APort) {
  constexpr size_t npos = std::string_view::npos;
  size_t colon = AText.rfind(':');
  if (colon != npos && AText.find(']', colon) != npos) colon = npos;
  AHost = AText.substr(0, colon);
  APort = ADefaultPort;
  if (colon != npos) {
    const std::string_view port = AText.substr(colon + 1);
    if (port.empty() || port.size() > 5) return false;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), APort);
    if (ec != std::errc() || end != port.data() + port.size() || APort > 65535) return false;
  }
  return !AHost.empty();
}

struct TLocalHostsRule {
  bool On = false;
  std::vector<std::string> ServedNames;
};

// The rule in force, read by every request (several times each): a plain load, with no
// count taken on a shared object that every request thread would write to. A rule given
// way to stays, as every rule ever set does, as long as the program (a request may still
// be reading it, also while the program ends): a rule is set at the start and when the
// settings change. Null: none set (off).
std::atomic<const TLocalHostsRule*> gvLocalHostsRule{nullptr};
std::mutex gLocalHostsRulesLock;

const TLocalHostsRule& LocalHostsRule() {
  static const TLocalHostsRule& none = *new TLocalHostsRule();
  const TLocalHostsRule* rule = gvLocalHostsRule.load(std::memory_order_acquire);
  return rule ? *rule : none;
}

}  // namespace

bool IsRequestOrigin(std::string_view AOrigin, bool AHttps, std::string_view AHost) {
  const size_t schemeEnd = AOrigin.find("://");
  if (schemeEnd == std::string_view::npos) return false;
  const std::string_view scheme = AOrigin.substr(0, schemeEnd);
  const std::string_view hostPort = AOrigin.substr(schemeEnd + 3);
  // An origin is scheme, host and port alone: no user, path, query, fragment or blank.
  if (hostPort.find_first_of("/?#@\\") != std::string_view::npos) return false;
  for (char c : hostPort)
    if (static_cast<unsigned char>(c) <= ' ') return false;
  if (!SameText(scheme, AHttps ? "https" : "http")) return false;
  const int defaultPort = AHttps ? 443 : 80;
  std::string_view originHost, ownHost;
  int originPort = 0, ownPort = 0;
  return SplitHostPort(hostPort, defaultPort, originHost, originPort) &&
         SplitHostPort(AHost, defaultPort, ownHost, ownPort) && SameText(originHost, ownHost) && originPort == ownPort;
}

bool IsLocalRequestHost(std::string_view AHost, std::span<const std::string> AServedNames) {
  // A Host header may name an IPv6 address bare (its colons are then no port separator).
  constexpr unsigned forms = hfPort | hfTrailingDot | hfIPv6 | hfBareIPv6;
  THostParts request;
  if (!ParseHost(AHost, forms, &request)) return false;
  if (SameText(request.Host, "localhost") || IsLoopbackIPAddress(request.Host)) return true;
  for (const std::string& name : AServedNames) {
    THostParts served;
    if (ParseHost(name, forms, &served) && SameText(request.Host, served.Host)) return true;
  }
  return false;
}

void SetLocalHostsOnly(bool AOn, std::vector<std::string> AServedNames) {
  static auto& rules = *new std::vector<std::unique_ptr<const TLocalHostsRule>>();  // under gLocalHostsRulesLock
  auto rule = std::make_unique<TLocalHostsRule>();
  rule->On = AOn;
  rule->ServedNames = std::move(AServedNames);
  std::lock_guard lock(gLocalHostsRulesLock);
  gvLocalHostsRule.store(rule.get(), std::memory_order_release);
  rules.push_back(std::move(rule));
}

bool LocalHostsOnly() { return LocalHostsRule().On; }

std::vector<std::string> LocalHostsServedNames() { return LocalHostsRule().ServedNames; }

bool IsSafeRequestMethod(std::string_view AMethod) {
  // Method names are compared with their case: "get" is no GET.
  return AMethod == "GET" || AMethod == "HEAD" || AMethod == "OPTIONS" || AMethod == "TRACE";
}

bool IsPostRequestMethod(std::string_view AMethod) { return AMethod == "POST"; }

std::string_view RefererOrigin(std::string_view AReferer) {
  const size_t schemeEnd = AReferer.find("://");
  if (schemeEnd == std::string_view::npos) return {};
  const size_t end = AReferer.find_first_of("/?#", schemeEnd + 3);
  return AReferer.substr(0, end);
}

bool IsForeignReferer(std::string_view AReferer, bool AHttps, std::string_view AHost) {
  const std::string referer = Trim(AReferer);
  if (referer.empty()) return false;
  return !IsRequestOrigin(RefererOrigin(referer), AHttps, AHost);
}

bool IsCrossSiteRequest(const THttpRequest& ARequest) {
  const std::string origin = ARequest.GetFieldByName("HTTP_ORIGIN");
  if (!origin.empty() && !IsRequestOrigin(origin, ARequest.Https(), ARequest.Host())) return true;
  if (SameText(Trim(ARequest.GetFieldByName("HTTP_SEC_FETCH_SITE")), "cross-site")) return true;
  // Without Origin, the page that sent the request names itself in Referer (when it does).
  return origin.empty() && IsForeignReferer(ARequest.Referer(), ARequest.Https(), ARequest.Host());
}

TRequestRefusal GetRequestRefusal(const THttpRequest& ARequest) {
  const TLocalHostsRule& rule = LocalHostsRule();
  if (rule.On && !IsLocalRequestHost(ARequest.Host(), rule.ServedNames)) return rqForeignHost;
  if (IsSafeRequestMethod(ARequest.RequestMethod())) return rqAccepted;
  const std::string origin = ARequest.GetFieldByName("HTTP_ORIGIN");
  if (!origin.empty() && !IsRequestOrigin(origin, ARequest.Https(), ARequest.Host())) return rqForeignOrigin;
  if (SameText(Trim(ARequest.GetFieldByName("HTTP_SEC_FETCH_SITE")), "cross-site")) return rqCrossSiteFetch;
  if (origin.empty() && IsForeignReferer(ARequest.Referer(), ARequest.Https(), ARequest.Host())) return rqForeignOrigin;
  return rqAccepted;
}

std::string_view RequestRefusalMessage(TRequestRefusal ARefusal) {
  switch (ARefusal) {
    case rqAccepted: return {};
    case rqForeignHost: return cForeignHostMessage;
    case rqForeignOrigin:
    case rqCrossSiteFetch: return cForeignOriginMessage;
    case rqMethodNotAllowed: return cPostOnlyMessage;
  }
  return cForeignOriginMessage;
}

int64_t THttpRequest::AnnouncedBodyLength() const { return ParseContentLength(ContentLength()); }

void THttpRequest::SetBodyLimit(int64_t ALimit) { fBodyLimit = ALimit; }

void THttpRequest::RefuseBody() { RefuseRequestBody(*this); }

void THttpRequest::ReadBodyWithinBound() { LoadBody(); }

void THttpRequest::LoadBody() {
  if (fBodyLoaded) return;
  // The body is held before its sender is known: its spool file counts on the request's
  // hold, under the client's address.
  fBody.SetHold(BodyHold());
  TLimitedBodyStream limited(fBody, fBodyLimit, *this, &RefuseRequestBody);
  ServerImplementation->ReadBodyTo(limited);
  fBody.Finish();
  fBodyLoaded = true;
}

std::string_view THttpRequest::LoadedBody() {
  LoadBody();
  return fBody.View();
}

std::string THttpRequest::GetAsText() {
  if (fBodyLimit == cNoBodyLimit && !fBodyLoaded) return ServerImplementation->GetAsText();
  std::string_view text = LoadedBody();
  if (!text.empty() && text.back() == '\0') text.remove_suffix(1);
  return std::string(text);
}

const char* THttpRequest::Buffer() {
  if (fBodyLimit == cNoBodyLimit && !fBodyLoaded) return ServerImplementation->GetProperty_Buffer();
  return LoadedBody().data();
}

int64_t THttpRequest::BufferSize() {
  if (fBodyLimit == cNoBodyLimit && !fBodyLoaded) return ServerImplementation->GetProperty_BufferSize();
  return static_cast<int64_t>(LoadedBody().size());
}

int64_t THttpRequest::ReadBodyTo(TStream& AStream) {
  if (fBodyLoaded) {
    const std::string_view body = fBody.View();
    AStream.WriteBuffer(body.data(), static_cast<int64_t>(body.size()));
    return static_cast<int64_t>(body.size());
  }
  if (fBodyLimit == cNoBodyLimit) return ServerImplementation->ReadBodyTo(AStream);
  TLimitedBodyStream limited(AStream, fBodyLimit, *this, &RefuseRequestBody);
  ServerImplementation->ReadBodyTo(limited);
  return limited.Total();
}

const TStringList& THttpRequest::Cookies() {
  if (fCookies) return *fCookies;
  fCookies = std::make_unique<TStringList>();
  const std::string text = Cookie();
  const size_t n = text.size();
  size_t i = 0;
  while (i < n && text[i] == ' ') ++i;
  while (i < n) {
    std::string item;
    if (text[i] == '"') {
      ++i;
      while (i < n) {
        if (text[i] == '"') {
          if (i + 1 < n && text[i + 1] == '"') {
            item.push_back('"');
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        item.push_back(text[i++]);
      }
    }
    size_t semi = text.find(';', i);
    if (semi == std::string::npos) semi = n;
    item.append(text, i, semi - i);
    fCookies->Add(std::move(item));
    i = semi;
    if (i < n) {
      ++i;  // the ";"
      while (i < n && text[i] == ' ') ++i;
      if (i == n) fCookies->Add(std::string());
    }
  }
  return *fCookies;
}

std::string THttpRequest::CookieByName(std::string_view AName) {
  const TStringList& list = Cookies();
  for (int i = 0; i < list.Count(); ++i) {
    const std::string& item = list[i];
    size_t eq = item.find('=');
    if (eq != std::string::npos && SameText(std::string_view(item).substr(0, eq), AName)) return item.substr(eq + 1);
  }
  return {};
}

std::string THttpRequest::GetDefaultPageName() const {
  const TCatalog& catalog = Catalog();
  if (catalog.UseIPhonePage && (Browser->IsiPhone || Browser->IsiPod)) return catalog.DefaultiPhonePage;
  if (catalog.UseIPadPage && Browser->IsiPad) return catalog.DefaultiPadPage;
  if (catalog.UseMobilePage && Browser->IsMobile) return catalog.DefaultMobilePage;
  return catalog.DefaultPageName;
}

std::string THttpRequest::GetProperty_WebsiteDomainName() const {
  return fWebsiteDomainName.empty() ? Catalog().WebsiteDomainName : fWebsiteDomainName;
}

std::string THttpRequest::ResolveURL(std::string_view AURL) const {
  std::string s = ReplaceString(AURL, "$domain", GetProperty_WebsiteDomainName());
  return ReplaceString(s, "$servicedomain", Catalog().WebServiceDomainName);
}

// ---------------------------------------------------------------------------------------
// The response.

THttpResponse::THttpResponse(THttpServerImplementation& AServerImplementation)
    : ContentType("text/html; charset=" + Catalog().XAppBrowserCharSet), ServerImplementation(&AServerImplementation) {
  SetStatusCode(200);
  // One response a request: its body's buffer goes on to the next one.
  FReusesBuffers = true;
}

THttpResponse::~THttpResponse() = default;

namespace {

// The index of the first header line named `name` (ignoring case), or -1.
int FindHeader(const TStringList& headers, std::string_view name) {
  for (int i = 0; i < headers.Count(); ++i) {
    const std::string& line = headers[i];
    if (line.size() > name.size() && line[name.size()] == ':' && StartsText(line, name)) return i;
  }
  return -1;
}

}  // namespace

void THttpResponse::AddHeader(std::string_view AName, std::string_view AValue) {
  std::string line;
  line.reserve(AName.size() + AValue.size() + 2);
  line.append(AName).append(": ").append(AValue);
  if (SameText(AName, "Set-Cookie")) {
    Headers.Add(std::move(line));
    return;
  }
  int i = FindHeader(Headers, AName);
  if (i >= 0)
    Headers.Put(i, std::move(line));
  else
    Headers.Add(std::move(line));
}

std::string THttpResponse::GetHeader(std::string_view AName) const {
  int i = FindHeader(Headers, AName);
  return i < 0 ? std::string() : Headers[i].substr(AName.size() + 1);
}

void THttpResponse::RemoveHeader(std::string_view AName) {
  for (int i = FindHeader(Headers, AName); i >= 0; i = FindHeader(Headers, AName)) Headers.Delete(i);
}

void THttpResponse::ForceFileDownload(std::string_view AFileName, int64_t ASize) {
  // A quote or line break inside the name would end the header value early.
  std::string name;
  for (char c : AFileName)
    if (c != '"' && c != '\r' && c != '\n') name.push_back(c);
  AddHeader("Content-Disposition", "attachment; filename=\"" + name + "\"");
  AddHeader("Content-Length", std::to_string(ASize));
  ContentType = "application/octet-stream";
}

void THttpResponse::SetFileToTransmit(const std::string& AFileName) {
  FTransmitFile.reset();
  FTransmitFile = std::make_unique<TFileStream>(AFileName, fmOpenRead | fmShareDenyNone);
}

void THttpResponse::ResetTransmitFile() { FTransmitFile.reset(); }

int64_t THttpResponse::WriteBuffer(const void* AData, int64_t ACount) {
  FTransmitFile.reset();
  return THttpStream::WriteBuffer(AData, ACount);
}

bool THttpResponse::IsOkToCompress(const THttpRequest& ARequest, std::string& AEncoding) const {
  if (BlockCompression || !Catalog().UseCompression) return false;
  static constexpr std::string_view cUncompressed[] = {"application/pdf", "application/zip",
                                                       "application/x-zip-compressed", "application/x-shockwave-flash"};
  for (std::string_view t : cUncompressed)
    if (SameText(ContentType, t)) return false;
  std::string accept = ARequest.AcceptEncoding();
  if (AcceptsCoding(accept, "deflate")) {
    AEncoding = "deflate";
    return true;
  }
  if (AcceptsCoding(accept, "gzip")) {
    AEncoding = "gzip";
    return true;
  }
  AEncoding.clear();
  return false;
}

void THttpResponse::SendHeaders(THttpRequest* ARequest, bool AAllowCompression) {
  if (DoNotRespond || FHeadersSent) return;
  const std::pair<std::string_view, const std::string*> fields[] = {
      {"Allow", &Allow},
      {"Derived-From", &DerivedFrom},
      {"Title", &Title},
      {"Content-Version", &ContentVersion},
      {"Content-Type", &ContentType},
  };
  for (const auto& [name, value] : fields)
    if (!value->empty()) AddHeader(name, *value);
  if (!SniffingAllowed) AddHeader("X-Content-Type-Options", "nosniff");
  if (ContentLength != -1) AddHeader("Content-Length", std::to_string(ContentLength));

  // The file sent after the body is never compressed, so a body followed by one is not
  // either (one encoding covers the whole answer).
  if (AAllowCompression && ARequest && GetBuffer() && !HeadersOnly && !FTransmitFile) {
    std::string encoding;
    if (IsOkToCompress(*ARequest, encoding)) {
      if (Compress(encoding)) {
        ContentEncoding = encoding;
        AddHeader("Content-Encoding", encoding);
        // A length set before compression would cut or stall the answer.
        if (FindHeader(Headers, "Content-Length") >= 0) AddHeader("Content-Length", std::to_string(GetPosition()));
      } else {
        ContentEncoding.clear();
      }
    }
  }
  ServerImplementation->SendHeaders(Headers);
  FHeadersSent = true;
}

void THttpResponse::SendMonitorMessage(THttpRequest* ARequest) {
  THttpServerHost& host = HttpServerHost();
  // The switch first: it is a flag, the run mode may have to be worked out.
  if (!ARequest || !host.HTTPMonitorEnabled() || host.GetServerMode() != rmDebug) return;
  ARequest->Timer->Stop();
  THttpMonitorRequest req;
  req.Method = ARequest->RequestMethod();
  req.Protocol = ARequest->Protocol();
  req.URL = ARequest->Url();
  req.Query = ARequest->RawQuery();
  req.Host = ARequest->Host();
  try {
    req.Body = ARequest->GetAsText();
  } catch (const std::exception&) {
    // A refused body shows as none.
  }
  req.Fields = {{"Accept", ARequest->Accept()},
                {"Referer", ARequest->Referer()},
                {"Cache-Control", ARequest->CacheControl()},
                {"Accept-Encoding", ARequest->AcceptEncoding()},
                {"Date", ARequest->Date()},
                {"From", ARequest->From()},
                {"If-Modified-Since", ARequest->IfModifiedSince()},
                {"User-Agent", ARequest->UserAgent()},
                {"Content-Type", ARequest->ContentType()},
                {"Content-Length", ARequest->ContentLength()},
                {"Content-Version", ARequest->ContentVersion()},
                {"Derived-From", ARequest->DerivedFrom()},
                {"Expires", ARequest->Expires()},
                {"Title", ARequest->Title()},
                {"Remote-Addr", ARequest->RemoteAddress()},
                {"Remote-Host", ARequest->RemoteHost()},
                {"Script-Name", ARequest->ScriptName()},
                {"Server-Port", ARequest->ServerPort()},
                {"Connection", ARequest->Connection()},
                {"Cookie", ARequest->Cookie()},
                {"Authorization", ARequest->Authorization()}};
  THttpMonitorResponse resp;
  resp.StatusLine = GetStatusString();
  resp.Time = ARequest->Timer->GetElapsedTime();
  if (GetBuffer()) resp.Body.assign(GetBuffer(), static_cast<size_t>(std::max<int64_t>(GetPosition(), 0)));
  resp.Size = GetPosition();
  resp.UncompressedSize = UncompressedSize();
  resp.Fields = {{"Allow", Allow},
                 {"Derived-From", DerivedFrom},
                 {"Title", Title},
                 {"Content-Version", ContentVersion},
                 {"Content-Encoding", ContentEncoding},
                 {"Content-Type", ContentType},
                 {"Cache-Control", Trim(GetHeader("Cache-Control"))},
                 {"Last-Modified", Trim(GetHeader("Last-Modified"))}};
  AddToDebug_HTTP(req, resp, host.MonitorHTTPHeadersOnly());
}

void THttpResponse::ComposeResponse(THttpRequest* ARequest) {
  if (DoNotRespond) return;
  SendHeaders(ARequest, true);
  if (HeadersOnly) return;
  SendMonitorMessage(ARequest);
  if (GetBuffer() && GetPosition() > 0) ServerImplementation->SendData(GetBuffer(), GetPosition());
  SendFileData();
}

void THttpResponse::Flush(THttpRequest* ARequest) {
  if (DoNotRespond) return;
  SendHeaders(ARequest, false);
  if (HeadersOnly) return;
  SendMonitorMessage(ARequest);
  ServerImplementation->DisableBuffering();
  if (GetBuffer() && GetPosition() > 0) ServerImplementation->SendData(GetBuffer(), GetPosition());
  SetPosition(0);
  SendFileData();
}

void THttpResponse::SendFileData() {
  if (!FTransmitFile) return;
  if (FTransmitFile->GetSize() <= 0) return;  // stays open until the response goes
  std::unique_ptr<char[]> block(new char[cFileBlockSize]);
  while (true) {
    int64_t n = FTransmitFile->Read(block.get(), cFileBlockSize);
    // A client that is gone gets no more of the file.
    if (n > 0 && !ServerImplementation->SendData(block.get(), n)) break;
    if (n < cFileBlockSize) break;
  }
  FTransmitFile.reset();
}

void THttpResponse::ComposeErrorPage(std::string_view ATitle, std::string_view ADescription, std::string_view AURL) {
  Clear();
  FTransmitFile.reset();
  // Nothing of the document that failed may describe the page: its length, name, encoding
  // or entity tag; and the page is not to be cached in place of the document.
  ContentLength = -1;
  RemoveHeader("Content-Length");
  RemoveHeader("Content-Disposition");
  RemoveHeader("Content-Encoding");
  RemoveHeader("ETag");
  if (FindHeader(Headers, "Cache-Control") >= 0) AddHeader("Cache-Control", "no-store");

  const std::string title = HTMLEscape(ATitle);
  const TCatalog& catalog = Catalog();
  const std::string lines[] = {
      "<html>",
      "  <head>",
      "    <title>" + title + "</title>",
      "    <style>",
      "      body {font-family:\"Verdana\";font-weight:normal;font-size:.7em;color:black;}",
      "      p    {font-family:\"Verdana\";font-weight:normal;color:black;margin-top: -5px}",
      "      b    {font-family:\"Verdana\";font-weight:bold;color:black;margin-top: -5px}",
      "      H1   {font-family:\"Verdana\";font-weight:normal;font-size:18pt;color:red }",
      "      H2   {font-family:\"Verdana\";font-weight:normal;font-size:14pt;color:maroon }",
      "      pre  {font-family:\"Lucida Console\";font-size: .9em}",
      "         .marker {font-weight: bold; color: black;text-decoration: none;}",
      "         .version {color: gray;}",
      "         .error {margin-bottom: 10px;}",
      "         .expandable { text-decoration:underline; font-weight:bold; color:navy; cursor:hand; }",
      "    </style>",
      "  </head>",
      "  <body bgcolor=\"white\">",
      "  <span><H1>Server Error in '" + HTMLEscape(catalog.ApplicationName()) +
          "' Application.<hr width=100% size=1 color=silver></H1>",
      "  <h2> <i>" + title + "</i> </h2></span>",
      "  <font face=\"Arial, Helvetica, Geneva, SunSans-Regular, sans-serif \">",
      "  <b> Description: </b>" + HTMLEscape(EchoedText(ADescription, cMaxEchoedTextBytes)),
      "  <br><br>",
      "  <b> Requested URL: </b>" + HTMLEscape(EchoedText(AURL, cMaxEchoedTextBytes)) + "<br><br>",
      "  <hr width=100% size=1 color=silver>",
      "  <b>Version Information:</b>&nbsp;" + HTMLEscape(catalog.CompilerVersion),
      "  </font>",
      "  </body>",
      "</html>",
  };
  for (const std::string& line : lines) {
    THttpStream::WriteBuffer(line.data(), static_cast<int64_t>(line.size()));
    THttpStream::WriteBuffer("\r\n", 2);
  }
  SetStatusCode(200);
  ContentType = "text/html";
}

// ---------------------------------------------------------------------------------------
// The application object's side.

namespace {

THttpServerHost& DefaultHost() {
  static THttpServerHost host;
  return host;
}

std::atomic<THttpServerHost*> gHttpServerHost{nullptr};

}  // namespace

TRunMode THttpServerHost::GetServerMode() { return Catalog().GetRunMode(); }

std::string THttpServerHost::PolvexServerCacheFolder() {
  const TCatalog& catalog = Catalog();
  std::string folder = IncludeTrailingPathDelimiter(catalog.RootDirectory()) + "_" + catalog.ApplicationName() + "Cache/";
  if (!catalog.XAppGUID.empty()) folder += catalog.XAppGUID + "/";
  return folder;
}

bool THttpServerHost::PerformFiltering(THttpServer& AServer) { return CheckAllowPost(AServer, nullptr); }

void THttpServerHost::HandleException(const std::exception& E, THttpRequest& ARequest, THttpResponse& AResponse) {
  AResponse.ComposeErrorPage(cResourceNotFoundTitle, GetClientErrorText(E, GetServerMode()), ARequest.Url());
  // A refusal that carries its status (a body past its bound: 413) keeps it on the page.
  if (const int32_t status = ClientErrorStatus(E)) AResponse.SetStatusCode(status);
}

void SetHttpServerHost(THttpServerHost* AHost) { gHttpServerHost.store(AHost, std::memory_order_release); }

THttpServerHost& HttpServerHost() {
  THttpServerHost* host = gHttpServerHost.load(std::memory_order_acquire);
  return host ? *host : DefaultHost();
}

std::string InternalFailureText(const std::exception& E) { return InternalFailureTextHook(E); }

int32_t ClientErrorStatus(const std::exception& E) {
  if (const auto* client = dynamic_cast<const EPVXClientException*>(&E))
    return (client->ErrorCode >= 400 && client->ErrorCode < 500) || client->ErrorCode == 501 ? client->ErrorCode : 0;
  return dynamic_cast<const EMultipartError*>(&E) ? 400 : 0;
}

void LogRequestFailure(const std::exception& E, std::string_view AWhere) {
  TLogLevel level = llError;
  if (ClientErrorStatus(E) != 0) {
    const auto* client = dynamic_cast<const EPVXClientException*>(&E);
    level = client ? std::min(client->LogLevel, llWarn) : llWarn;
  }
  std::string note;
  if (HoldDatabaseFailureLineHook(E, AWhere, note)) return;
  Logger().DoLog(level, std::string(AWhere).append(note), E, {});
}

int32_t FailureStatus(const std::exception& E) {
  if (const int32_t client = ClientErrorStatus(E)) return client;
  if (const auto* failed = dynamic_cast<const EServerFailure*>(&E)) return failed->Status;
  if (dynamic_cast<const ESpooledBodyRefused*>(&E) || ServiceUnreachableOf(E) || DatabaseUnavailableHook(E)) return 503;
  return 500;
}

std::string GetClientErrorText(const std::exception& E, TRunMode ARunMode) {
  if (std::string internal = InternalFailureText(E); !internal.empty()) return internal;
  std::string message = ExceptionMessage(E);
  if (const auto* pvx = dynamic_cast<const EPVXException*>(&E)) {
    if (ARunMode == rmDebug) return pvx->UserMessage + message + "\r\n" + pvx->Context;
    if (!pvx->UserMessage.empty()) return pvx->UserMessage;
  }
  return message;
}

std::string EchoedText(std::string_view AText, size_t AMaxBytes, bool AControls) {
  std::string text(CutUtf8Text(AText, AMaxBytes));
  if (text.size() < AText.size()) AppendCutMarker(text, AText.size() - text.size());
  // Control characters and bytes that are no UTF-8 (a reader's end-of-text mark, a request's
  // own bytes) would leave the XML, HTML or JSON answer malformed: they are written out (the
  // control characters only where the answer's form cannot escape them: see VisibleText).
  return VisibleText(text, AControls);
}

const std::string& InstanceGuid() {
  static const std::string guid = "{" + CreateGUIDString() + "}";
  return guid;
}

// ---------------------------------------------------------------------------------------
// The request handler base.

THttpServer::THttpServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName)
    : Request(&ARequest), Response(&AResponse), FClassName(AClassName) {
  ContextStack().Initialize(GetContextDescription());
}

THttpServer::~THttpServer() {
  ContextStack().Finalize();
  fDefaultDBConnection.reset();
}

void THttpServer::ProcessRequest() {
  Request->HTTPServer = this;
  Response->HTTPServer = this;
  // A subclass may describe its context differently from the constructor's view.
  ContextStack().Initialize(GetContextDescription());
  ContextStack().Finalize();
  try {
    try {
      if (ValidateRequest() && HttpServerHost().PerformFiltering(*this)) {
        if (BrowserCopyIsFresh()) {
          Send304NotModifiedResponse();
        } else if (ServerCachingIsAllowed() && ServerCache().FreshCopyExistsInCache(*this)) {
          ServerDocumentFromCache();
        } else {
          Execute();
          if (ServerCachingIsAllowed() && !Response->CarriesSecret) SaveDocumentToCache();
        }
      }
    } catch (...) {
      SetHTTPCacheControlHeaders();
      throw;
    }
    SetHTTPCacheControlHeaders();
  } catch (const std::exception& E) {
    LogException(E);
    HandleException(E);
  }
}

bool THttpServer::BrowserCopyIsFresh() {
  std::string etag = GetETag();
  if (!etag.empty()) {
    std::string match = Request->IfNoneMatch();
    if (!match.empty() && ETagMatches(match, etag)) return true;
  }
  if (BrowserCacheStyle() == ccNoStore) return false;
  std::string since = Request->IfModifiedSince();
  if (since.empty()) return false;
  // Some browsers add "; length=..." to the date.
  since = Trim(std::string_view(since).substr(0, since.find(';')));
  TDateTime browserDate;
  try {
    browserDate = StrToDateTime(since, 0);
  } catch (const std::exception&) {
    return false;  // a date that cannot be read proves nothing: answer in full
  }
  // The Last-Modified header carries whole seconds only.
  return WholeSeconds(LastModifiedDate()) <= WholeSeconds(browserDate);
}

void THttpServer::SetHTTPCacheControlHeaders() {
  if (Response->GetHeader("ETag").empty())
    Response->AddHeader("Last-Modified", FormatDateTime("ddd, dd mmm yyyy hh:nn:ss \"GMT\"", LastModifiedDate()));
  if (Response->CarriesSecret) {
    Response->AddHeader("Cache-Control", "no-store");
    return;
  }
  switch (BrowserCacheStyle()) {
    case ccNoStore: Response->AddHeader("Cache-Control", "no-store"); break;
    case ccPrivate: Response->AddHeader("Cache-Control", "private, max-age=" + std::to_string(CacheMaxAgeValue())); break;
    case ccPublic: Response->AddHeader("Cache-Control", "public , max-age=" + std::to_string(CacheMaxAgeValue())); break;
    case ccNoCache: Response->AddHeader("Cache-Control", "no-cache, must-revalidate"); break;
  }
}

void THttpServer::HandleException(const std::exception& E) { HttpServerHost().HandleException(E, *Request, *Response); }

void THttpServer::LogException(const std::exception& E) {
  // While the database is gone every call meets it: its line comes once an interval.
  std::string note;
  if (HoldDatabaseFailureLineHook(E, FClassName, note)) return;
  std::string text;
  FormatErrorText(E, text);
  text += note;
  TLogLevel level = llError;
  if (const auto* pvx = dynamic_cast<const EPVXException*>(&E)) {
    level = pvx->LogLevel;
    text += pvx->Context;
  } else if (const auto* client = dynamic_cast<const EPVXClientException*>(&E)) {
    level = client->LogLevel;
  }
  TLogger& log = Logger();
  switch (level) {
    case llAll:
    case llDebug: log.Debug(text); break;
    case llTrace: log.Trace(text); break;
    case llInfo: log.Info(text); break;
    case llWarn: log.Warn(text); break;
    case llError: log.Error(text); break;
    case llFatal: log.Fatal(text); break;
    case llOff: break;
  }
}

void THttpServer::FormatErrorText(const std::exception& E, std::string& AText) {
  // The query as logged: decoded item by item, with the values of secret parameters (judged
  // by the decoded name) hidden. The logger escapes what the decoding brings out.
  std::string query;
  std::string raw = Request->RawQuery();
  for (std::string_view item : SplitNonEmpty(raw, '&')) {
    if (!query.empty()) query.push_back('&');
    size_t eq = item.find('=');
    std::string name = decodeURIComponent(item.substr(0, eq));
    query.append(name);
    if (eq == std::string_view::npos) continue;
    query.append("=").append(IsSecretArgName(name) ? std::string("***") : decodeURIComponent(item.substr(eq + 1)));
  }
  AText += FClassName + " exception details:\r\n";
  AText += "  |_CLASS: " + ExceptionClassName(E) + "\r\n";
  AText += "  |_MESSAGE: " + ExceptionMessage(E) + "\r\n";
  AText += "  |_URL: " + Request->Url() + "\r\n";
  AText += "  |_QUERY: " + query + "\r\n";
}

void THttpServer::FormatErrorTextForClient(const std::exception& E, std::string& AText) {
  AText = GetClientErrorText(E, HttpServerHost().GetServerMode());
}

int64_t THttpServer::GetProperty_CacheMaxAgeValue() {
  TBrowserCacheStyle style = BrowserCacheStyle();
  if (style != ccPrivate && style != ccPublic) return 0;
  TDateTime now = UTCNow();
  if (ServerCachingIsAllowed()) return std::max<int64_t>(0, std::llround((CacheFileExpiration() - now) * 86400.0));
  TDateTime modified = LastModifiedDate();
  if (modified > now) return 0;
  return std::llround((now - modified) * 86400.0 / 5.0);
}

TDateTime THttpServer::GetProperty_LastModifiedDate() {
  if (ServerCachingIsAllowed()) {
    std::lock_guard<std::recursive_mutex> lock(ServerCache().Lock());
    if (ServerCache().FreshCopyExistsInCache(*this)) return ServerCache().GetFileTimeStamp(CacheFilePath());
  }
  return UTCNow();
}

TBrowserCacheStyle THttpServer::GetProperty_BrowserCacheStyle() {
  return CatalogData ? GetBrowserCacheStyle(*CatalogData) : ccNoStore;
}

std::string THttpServer::FileNameInCache() {
  // The server cache's lock first: the response cache may delete a file it gives up.
  std::lock_guard<std::recursive_mutex> lock(ServerCache().Lock());
  return ResponseCache().GetRequestFileName(*Request, GetCallerIdentity(), HttpServerHost().PolvexServerCacheFolder());
}

std::string THttpServer::CacheFilePath() {
  std::string name = FileNameInCache();
  return name.empty() ? std::string() : HttpServerHost().PolvexServerCacheFolder() + name;
}

TDateTime THttpServer::CacheFileExpiration() {
  if (!ServerCachingIsAllowed()) return UTCNow();
  std::string path = CacheFilePath();
  TDateTime stamp = path.empty() ? UTCNow() : ServerCache().GetFileTimeStamp(path);
  return stamp + FileLifeTimeInCache();
}

void THttpServer::Send304NotModifiedResponse() {
  Response->SetStatusCode(304);
  std::string etag = GetETag();
  if (!etag.empty()) Response->AddHeader("ETag", etag);
  // A 304 answer has no body.
  Response->HeadersOnly = true;
}

void THttpServer::SaveDocumentToCache() { ServerCache().SaveDocumentToCache(*this); }

void THttpServer::ServerDocumentFromCache() {
  DoCheckAccess(Request->UrlDocumentName());
  ServerCache().LoadDocumentFromCache(*this);
}

bool CheckAllowPost(THttpServer& AServer, void* AUserData) {
  THttpRequest& request = *AServer.Request;
  const int64_t length = ParseContentLength(request.ContentLength());
  const bool chunked = !request.GetFieldByName("HTTP_TRANSFER_ENCODING").empty();
  // A request of another method is held to the same bound when it carries a body: a route
  // that reads whatever body comes (the debug console) never reads one past it.
  if (!SameText(request.RequestMethod(), "POST") && (length == cNoContentLength || length == 0) && !chunked)
    return true;
  std::string cls = request.GetURLParameterValue("cls");
  const TPostSubmitLimits& limits = Catalog().PostLimits;
  // Endpoints without "cls" (the upload handlers) may have a limit under the last part of
  // their resource name ("UploadImage"); others take the default "*".
  if (cls.empty()) {
    const std::string& name = request.UrlFileName();
    const size_t slash = name.find_last_of('/');
    const std::string last = slash == std::string::npos ? name : name.substr(slash + 1);
    int64_t own;
    if (!last.empty() && limits.GetLimit(last, own)) cls = last;
  }
  if (length == cBadContentLength) RefuseRequest(request, cBadContentLengthMessage, 400);
  if (!limits.CanAccept(cls, length)) RefuseRequestBody(request);
  // A chunked body brings no byte or more: where an announced empty body is refused (a bound
  // of 0), so is every chunked one, before it is read.
  if (length == cNoContentLength && chunked && !limits.CanAccept(cls, 0)) RefuseRequestBody(request);
  // The header may be absent (a chunked body) or untrue: the bytes read are counted too.
  int64_t limit;
  if (limits.GetLimit(cls, limit) || limits.GetLimit("*", limit)) request.SetBodyLimit(limit < 0 ? -1 : limit);
  // A body that announces no length is read now, through that bound, unless the handler
  // reads it itself: one past its bound is refused before anything runs, as an announced one
  // is, and never passes for a call that ignores its body.
  if (length == cNoContentLength && chunked && request.BodyLimit() != THttpRequest::cNoBodyLimit &&
      !AServer.ReadsItsOwnBody())
    request.ReadBodyWithinBound();
  return true;
}

// ---------------------------------------------------------------------------------------
// Server cache.

TDateTime TServerCache::GetFileTimeStamp(const std::string& APath) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  return FileExists(APath) ? GetFileModificationTimestamp(APath) : UTCNow();
}

bool TServerCache::FreshCopyExistsInCache(THttpServer& AServer) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  std::string path = AServer.CacheFilePath();
  return !path.empty() && FileExists(path) && UTCNow() < AServer.CacheFileExpiration();
}

void TServerCache::LoadDocumentFromCache(THttpServer& AServer) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  std::string path = AServer.CacheFilePath();
  if (path.empty()) return;
  TFileStream file(path, fmOpenRead | fmShareDenyNone);
  constexpr int64_t cBlock = 65536;
  std::unique_ptr<char[]> block(new char[cBlock]);
  while (true) {
    int64_t n = file.Read(block.get(), cBlock);
    if (n > 0) AServer.Response->WriteBuffer(block.get(), n);
    if (n < cBlock) break;
  }
}

void TServerCache::SaveDocumentToCache(THttpServer& AServer) {
  std::lock_guard<std::recursive_mutex> lock(FCS);
  std::string path = AServer.CacheFilePath();
  if (path.empty()) return;
  std::string folder = ExtractFileDir(path);
  if (!folder.empty() && !DirectoryExists(folder)) ForceDirectories(folder);
  // Replaced whole (written beside and renamed), so that a cut-off write never passes for a
  // document. A cached answer may hold what only its caller may see: the server's account
  // alone reads it. The copy it replaces may be read by no one now: every cache operation
  // holds the lock.
  try {
    TReplacedFileStream file(path, 0600);
    THttpResponse& response = *AServer.Response;
    if (response.GetBuffer() && response.GetPosition() > 0) file.WriteBuffer(response.GetBuffer(), response.GetPosition());
    file.Replace();
  } catch (const EInOutError& E) {
    // A full or read-only volume is told as such; any other failure as the cache's.
    if (!VolumeStateMessage(E.ErrorCode).empty()) throw;
    RaiseError("Cannot write the cache file %s", {path});
  }
}

TServerCache& ServerCache() {
  static TServerCache cache;
  return cache;
}

// ---------------------------------------------------------------------------------------
// Response cache.

std::string TResponseCache::RequestToString(const THttpRequest& ARequest, std::string_view ACallerIdentity) {
  static constexpr std::string_view cIgnored[] = {"cls", "sid", "sbd", "ctx", "cbf", "Format", "DocumentName"};
  std::string key;
  AppendKeyPart(key, ARequest.UrlDocumentName());
  key.push_back('(');
  bool first = true;
  for (const auto& p : ARequest.URLParameters) {
    if (p->Value.empty()) continue;
    bool ignored = false;
    for (std::string_view name : cIgnored) ignored = ignored || SameText(p->Name, name);
    if (ignored) continue;
    if (!first) key.push_back('&');
    first = false;
    AppendKeyPart(key, p->Name);
    key.push_back('=');
    AppendKeyPart(key, p->Value);
  }
  key.push_back(')');
  AppendKeyPart(key, ARequest.Browser ? ARequest.Browser->EngineID : std::string());
  key += ARequest.RequestKind() == rkReport ? ".pdf" : ".htm";
  if (!ACallerIdentity.empty()) {
    key.push_back('#');
    AppendKeyPart(key, ACallerIdentity);
  }
  return key;
}

std::string TResponseCache::GetRequestFileName(const THttpRequest& ARequest) {
  return GetRequestFileName(ARequest, {}, HttpServerHost().PolvexServerCacheFolder());
}

std::string TResponseCache::GetRequestFileName(const THttpRequest& ARequest, std::string_view ACallerIdentity,
                                               const std::string& AFolder) {
  std::string key = RequestToString(ARequest, ACallerIdentity);
  std::lock_guard<std::mutex> lock(FCacheCS);
  auto found = FCache.find(key);
  if (found != FCache.end()) {
    FLru.splice(FLru.end(), FLru, found->second);  // now the most recently used
    TResponseCacheItem& item = *found->second->Item;
    item.LastAccess = UTCNow();
    return item.FileName;
  }

  std::unique_ptr<TResponseCacheItem> item;
  if (static_cast<int>(FCache.size()) >= cMaxItems && !FLru.empty()) {
    // The least recently used item gives way; its file would never be asked for again.
    TEntry& oldest = FLru.front();
    item = std::move(oldest.Item);
    FCache.erase(oldest.Key);
    FLru.pop_front();
    if (!item->FileName.empty()) DeleteFile(AFolder + item->FileName);
  } else {
    item = std::make_unique<TResponseCacheItem>();
  }

  std::string name;
  for (int attempt = 0; attempt < 1000; ++attempt) {
    ++FCacheIndex;
    name = InstanceGuid() + "_" + std::to_string(FCacheIndex) + ".cache";
    std::string path = AFolder + name;
    if (!FileExists(path) || DeleteFile(path)) break;
  }
  item->FileName = name;
  item->LastAccess = UTCNow();
  FLru.push_back(TEntry{std::move(key), std::move(item)});
  auto it = std::prev(FLru.end());
  FCache.emplace(it->Key, it);
  return name;
}

TResponseCacheItem* TResponseCache::GetOldestItem() {
  std::lock_guard<std::mutex> lock(FCacheCS);
  return FLru.empty() ? nullptr : FLru.front().Item.get();
}

int TResponseCache::Count() {
  std::lock_guard<std::mutex> lock(FCacheCS);
  return static_cast<int>(FCache.size());
}

bool TResponseCache::KeyExists(std::string_view AKey) {
  std::lock_guard<std::mutex> lock(FCacheCS);
  return FCache.find(std::string(AKey)) != FCache.end();
}

void TResponseCache::Clear() {
  std::lock_guard<std::mutex> lock(FCacheCS);
  FCache.clear();
  FLru.clear();
}

TResponseCache& ResponseCache() {
  static TResponseCache cache;
  return cache;
}

}  // namespace quarn
