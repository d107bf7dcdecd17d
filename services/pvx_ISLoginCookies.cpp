/*
 * Names and reads the sign-in cookies, signs a visitor in from them, and writes the result as
 * script into the page head. A full cookie name is the cookie base, found through the space of the
 * request's domain, followed by a fixed name and a version. PrintHTMLHeader is the entry point for
 * a page: it builds a TLoginCookies, tries the automatic sign-in, then writes the domain and base
 * for the page's script. Two switches shared by all requests decide whether the password cookie
 * may be read and whether the identity service is asked. StartLoginCookies sets them and registers
 * the header hook.
 */
#include "services/pvx_ISLoginCookies.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "base/HostNames.h"
#include "base/SystemExt.h"
#include "base/TextForms.h"
#include "base/pvx_json.h"
#include "server/SystemLanguages.h"
#include "server/SystemXApp.h"

namespace quarn {

namespace {

constexpr const char* cFixedLoginResult = "ZEN_LLR_";
constexpr const char* cFixedPasswordDigest = "ZEN_PID_";
constexpr const char* cFixedUsername = "ZEN_UID_";
constexpr const char* cFixedRememberMe = "ZEN_RID_";
constexpr const char* cFixedUserSignedOut = "ZEN_USO_";
constexpr const char* cFixedSessionID = "ZEN_SID_";
constexpr const char* cFixedRedirectURL = "ZEN_RDF_";
// In force until StartLoginCookies switches to "1", and again after StopLoginCookies.
constexpr const char* cLoadVersion = "2";

// Atomic, so that one thread may flip a switch while others are handling requests.
std::atomic<bool> gRememberedSignIn{true};
std::atomic<bool> gIdentityServiceAsked{true};

}  // namespace

// These names are plain strings that readers use without a lock, so they should change only while
// no request is being handled.
std::string cCookie_LoginResult = std::string(cFixedLoginResult) + cLoadVersion;
std::string cCookie_PasswordDigest = std::string(cFixedPasswordDigest) + cLoadVersion;
std::string cCookie_Username = std::string(cFixedUsername) + cLoadVersion;
std::string cCookie_RememberMe = std::string(cFixedRememberMe) + cLoadVersion;
std::string cCookie_UserSignedOut = std::string(cFixedUserSignedOut) + cLoadVersion;
std::string cCookie_SessionID = std::string(cFixedSessionID) + cLoadVersion;
std::string cCookie_RedirectURL = std::string(cFixedRedirectURL) + cLoadVersion;

// Rebuilds all seven names together, so that cookies of one sign-in never mix versions. With "1"
// the session cookie becomes ZEN_SID_1, and cookies named ZEN_SID_2 are no longer looked up.
void SetCookiesVersion(const std::string& Version) {
  cCookie_LoginResult = cFixedLoginResult + Version;
  cCookie_PasswordDigest = cFixedPasswordDigest + Version;
  cCookie_Username = cFixedUsername + Version;
  cCookie_RememberMe = cFixedRememberMe + Version;
  cCookie_UserSignedOut = cFixedUserSignedOut + Version;
  cCookie_SessionID = cFixedSessionID + Version;
  cCookie_RedirectURL = cFixedRedirectURL + Version;
}

void SetRememberedSignInEnabled(bool AEnabled) { gRememberedSignIn.store(AEnabled); }
bool RememberedSignInEnabled() { return gRememberedSignIn.load(); }

void SetIdentityServiceAsked(bool AAsked) { gIdentityServiceAsked.store(AAsked); }
bool IdentityServiceAsked() { return gIdentityServiceAsked.load(); }

// ---------------------------------------------------------------------------------------
// Escaping for the page head.

std::string ScriptStringText(const std::string& AText) {
  // The result is placed between double quotes inside a script element, so both the string and the
  // surrounding markup matter for the escaping.
  return ScriptStringEscape(AText, TScriptForm::MarkupFree);
}

std::string AccountScriptJSON(const TISUserAccount& AAccount) {
  // Works on a clone because the passwords are cleared before writing, and the caller's account
  // must keep its own.
  std::unique_ptr<TSerializable> copy = AAccount.Clone();
  ClearPasswords(*copy);
  TJSONObject json;
  copy->SerializeJSON(json);
  return JSONTextForScript(JSON::Stringify(json));
}

bool IsValidHostName(const std::string& AHost) { return IsValidHost(AHost, 0); }

// ---------------------------------------------------------------------------------------
// The request's domain, space and cookie base.

std::string THttpRequest_GetRunningDomain(const THttpRequest& ARequest) {
  const std::string host = ARequest.Host();
  // "example.test:8080" gives "example.test". Without a colon find returns npos, and substr then
  // takes the whole host.
  return host.substr(0, host.find(':'));
}

// Answers the domain with a leading dot, so "example.test" becomes ".example.test". A local or
// invalid host gives an empty string.
std::string THttpRequest_GetCookieDomain(const THttpRequest& ARequest) {
  if (ARequest.IsLocalHost()) return {};
  const std::string domain = THttpRequest_GetRunningDomain(ARequest);
  if (!IsValidHostName(domain)) return {};
  return "." + domain;
}

// Null covers every way of not having a space: service switched off, invalid host, no client,
// unknown domain or an exception. Callers need no error handling of their own.
std::unique_ptr<TISSpace> THttpRequest_GetSpace(const THttpRequest& ARequest) {
  // Without an identity service there is no space to find: nothing is asked.
  if (!IdentityServiceAsked()) return nullptr;
  try {
    const std::string domain = THttpRequest_GetRunningDomain(ARequest);
    if (!IsValidHostName(domain)) return nullptr;  // no space has such a domain
    std::unique_ptr<TISClient> client = CreateISClient(nullptr);
    if (!client) return nullptr;
    auto space = NewSpace();
    if (!client->UserSpaces().GetSpaceByDomain(domain, *space)) return nullptr;
    return space;
  } catch (const std::exception&) {
    return nullptr;  // no space: the fixed cookie names
  }
}

// Each call may look up the space again, so code that needs the base more than once should keep it
// and use the overloads that accept it.
std::string THttpRequest_GetCookieBase(const THttpRequest& ARequest) {
  std::unique_ptr<TISSpace> space = THttpRequest_GetSpace(ARequest);
  if (!space) return {};
  TStringList entries;
  entries.SetCommaText(space->Parameters);
  std::string base;
  // There is no early exit, so the last CookieBase entry wins. Parameters of
  // "CookieBase=ab,Other=1" give "ab".
  for (int i = 0; i < entries.Count(); ++i)
    if (SameText(entries.Names(i), "CookieBase")) base = entries.ValueFromIndex(i);
  return base;
}

// ---------------------------------------------------------------------------------------
// Reading the cookies.

bool CookiesSessionDefined(const THttpRequest& ARequest, const std::string& ACookieBase) {
  // Searches the raw header for the name, ignoring case, and does not look at the value.
  // TLoginCookies reads the value itself.
  return LowerCase(ARequest.Cookie()).find(LowerCase(ACookieBase + cCookie_SessionID)) != std::string::npos;
}

bool CookiesSessionDefined(const THttpRequest& ARequest) {
  return CookiesSessionDefined(ARequest, THttpRequest_GetCookieBase(ARequest));
}

void ParseCookies(const std::string& Cookie, TStringList& Cookies) {
  Cookies.Clear();
  // The delimiter and quote character steer the split, so both are set before the text is
  // assigned.
  Cookies.Delimiter = ';';
  Cookies.QuoteChar = '"';
  Cookies.SetDelimitedText(Cookie);
}

bool CookieHasValue(const TStringList& Cookies, const std::string& CookieName, const std::string& CookieValue) {
  const int index = Cookies.IndexOfName(CookieName);
  // A missing cookie counts as having an empty value. Asked for "true" it answers false, so a
  // visitor without the signed-out cookie is not taken as signed out.
  if (index < 0) return CookieValue.empty();
  return SameText(Cookies.ValueFromIndex(index), CookieValue);
}

bool PasswordCookieReadable(const THttpRequest& ARequest) {
  // The password digest is used only when remembered sign-in is enabled and the request came over
  // HTTPS or from a local peer.
  return RememberedSignInEnabled() && (ARequest.Https() || ARequest.PeerIsLocal());
}

bool CookiesCanAutoLogin(THttpRequest& ARequest, const std::string& ACookieBase) {
  if (!PasswordCookieReadable(ARequest)) return false;
  TStringList cookies;
  ParseCookies(ARequest.Cookie(), cookies);
  // A cookie that exists but is empty doesn't count as present, since neither an empty name nor an
  // empty digest can sign anyone in.
  auto present = [&](const std::string& AName) {
    const int index = cookies.IndexOfName(ACookieBase + AName);
    return index >= 0 && !cookies.ValueFromIndex(index).empty();
  };
  return CookieHasValue(cookies, ACookieBase + cCookie_RememberMe, "true") &&
         !CookieHasValue(cookies, ACookieBase + cCookie_UserSignedOut, "true") && present(cCookie_Username) &&
         present(cCookie_PasswordDigest);
}

bool CookiesCanAutoLogin(THttpRequest& ARequest) {
  return CookiesCanAutoLogin(ARequest, THttpRequest_GetCookieBase(ARequest));
}

TLoginCookies::TLoginCookies(THttpRequest& Request) : TLoginCookies(Request, THttpRequest_GetCookieBase(Request)) {}

// Stores the address of the request, not a copy, so the request must outlive this object.
TLoginCookies::TLoginCookies(THttpRequest& Request, std::string ACookieBase)
    : FRequest(&Request), FCookieBase(std::move(ACookieBase)) {}

std::string TLoginCookies::Cookie(const std::string& AName) const { return FRequest->CookieByName(FCookieBase + AName); }

std::string TLoginCookies::SessionID() const { return Cookie(cCookie_SessionID); }
std::string TLoginCookies::LoginResult() const { return Cookie(cCookie_LoginResult); }
bool TLoginCookies::RememberMe() const { return SameText(Cookie(cCookie_RememberMe), "true"); }
bool TLoginCookies::UserSignedOut() const { return SameText(Cookie(cCookie_UserSignedOut), "true"); }
std::string TLoginCookies::Username() const { return Cookie(cCookie_Username); }

// An unreadable digest comes back empty. AutoLoginOnStart requires a non-empty one, so it turns
// false under the same conditions.
std::string TLoginCookies::PasswordDigest() const {
  return PasswordCookieReadable(*FRequest) ? Cookie(cCookie_PasswordDigest) : std::string();
}

bool TLoginCookies::AutoLoginOnStart() const {
  return RememberMe() && !UserSignedOut() && !Username().empty() && !PasswordDigest().empty();
}

bool TLoginCookies::LoginDetected() const { return SameText(LoginResult(), "true") && !SessionID().empty(); }

// ---------------------------------------------------------------------------------------
// Signing in.

bool LoginBySessionID(TISClient& ISClient, const std::string& SessionID, TISUserAccount& UserAccount) {
  if (SessionID.empty()) return false;
  try {
    // Validation fills a separate account that is copied over only on success, so a refused
    // session leaves the caller's record unchanged.
    std::unique_ptr<TISUserAccount> account = NewUserAccount();
    ISClient.ValidateRequest(SessionID, false, *account);
    account->CopyTo(UserAccount);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

// Tries the session first and falls back to the password only when it is refused. Password must
// already be a digest, because the service is told so by the true flag. A failed password sign-in
// leaves as an exception, unlike a refused session.
void Login(TISClient& ISClient, const std::string& UserName, const std::string& Password,
           const std::string& SessionID, TISUserAccount& UserAccount) {
  if (LoginBySessionID(ISClient, SessionID, UserAccount)) return;
  ISClient.UserSessions().Login(UserName, Password, true, UserAccount);
}

namespace {

// The automatic sign-in: writes the result block and answers true when a user was signed
// in (by session or remembered), false otherwise, writing nothing.
bool AutoLogin(THttpRequest& ARequest, THttpResponse& AResponse, const TLoginCookies& ACookies) {
  // Sessions and passwords are the identity service's to check: without one, nobody is
  // signed in from the cookies.
  if (!IdentityServiceAsked()) return false;
  const bool detected = ACookies.LoginDetected();
  // Passes when either route looks possible: a detected session whose cookie is in the header, or
  // a complete set of remembered sign-in cookies.
  if (!(detected && CookiesSessionDefined(ARequest, ACookies.CookieBase())) &&
      !CookiesCanAutoLogin(ARequest, ACookies.CookieBase()))
    return false;
  // The session id is used only when the login-result cookie says "true". Otherwise it stays
  // empty, and only the remembered route remains.
  const std::string session = detected ? ACookies.SessionID() : std::string();
  const bool remembered = ACookies.AutoLoginOnStart();
  if (!remembered && session.empty()) return false;

  std::unique_ptr<TISUserAccount> account = NewUserAccount();
  std::unique_ptr<TISClient> client = CreateISClient(nullptr);
  if (!client) return false;
  try {
    // Remembered cookies take the route with a fallback, so an expired session can still end in a
    // sign-in by digest. Without them the session alone decides.
    if (remembered) {
      Login(*client, ACookies.Username(), ACookies.PasswordDigest(), session, *account);
    } else if (!LoginBySessionID(*client, session, *account)) {
      return false;  // a refused session is no signed-in user
    }
  } catch (const std::exception&) {
    return false;
  }
  // Marked before the first line is written, because what follows holds the signed-in user's
  // account data.
  AResponse.CarriesSecret = true;
  AResponse.WritelnString("<script type=\"text/javascript\">");
  AResponse.WritelnString("var _$gv_AutoLoginResult = " + AccountScriptJSON(*account) + ";");
  AResponse.WritelnString("</script>");
  return true;
}

}  // namespace

void PrintHTMLHeader(THttpResponse& Response) {
  // Without a server there is no request to read. The block below is still written, with an empty
  // domain and base, because the page's script expects its variables.
  THttpRequest* request = Response.HTTPServer ? Response.HTTPServer->Request : nullptr;
  std::string domain, base;
  if (request) {
    TLoginCookies cookies(*request);
    // The answer is not needed: on success the account block is already in the response, ahead of
    // the settings block, and on failure nothing was written.
    AutoLogin(*request, Response, cookies);
    domain = THttpRequest_GetCookieDomain(*request);
    // Takes the base already found by the constructor, which avoids a second space lookup for the
    // same page.
    base = cookies.CookieBase();
  }
  Response.WritelnString("<script type=\"text/javascript\">");
  Response.WritelnString("var _$gv_AutoLoginAtStartup = true;");
  Response.WritelnString("var _$gv_CookieDomainName   = \"" + ScriptStringText(domain) + "\";");
  Response.WritelnString("var _$gv_CookieBase         = \"" + ScriptStringText(base) + "\";");
  Response.WritelnString("var _$fLoginManager = null;");
  Response.WritelnString("</script>");
}

void RegisterLoginCookies() {
  static std::once_flag once;
  // StartLoginCookies may run again after a stop. The once flag keeps the header from being
  // registered, and so printed, twice.
  std::call_once(once, [] {
    RegisterPrintHTMLHeaderProc(&PrintHTMLHeader);
  });
}

void StartLoginCookies(bool ARememberedSignIn, bool AIdentityServiceAsked) {
  RegisterLoginCookies();
  SetCookiesVersion("1");
  SetRememberedSignInEnabled(ARememberedSignIn);
  SetIdentityServiceAsked(AIdentityServiceAsked);
}

// Restores the version and both switches to their load-time values. The header hook stays
// registered.
void StopLoginCookies() {
  SetCookiesVersion(cLoadVersion);
  SetRememberedSignInEnabled(true);
  SetIdentityServiceAsked(true);
}

}  // namespace quarn
