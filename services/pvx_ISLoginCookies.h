// The browser's sign-in cookies, as the server reads them, and the procedure that writes
// the sign-in script blocks into the head of every page (PrintHTMLHeader).
//
// Browsers keep their sign-in in seven cookies, each named <cookie base><fixed name>
// <version>: the cookie base is the "CookieBase" entry of the Parameters of the identity
// space whose domain is the request's host, the version "2" until start-up sets its own
// (SetCookiesVersion). The server never sets these cookies.
//
// The password cookie ("ZEN_PID_") holds the unsalted MD5 digest of the user's password: a
// password equivalent. It is read only over HTTPS or from this machine, never logged or
// written anywhere, and not read at all while remembered sign-in is switched off
// (SetRememberedSignInEnabled).
//
// The page head gets the cookie domain and the cookie base as script strings (escaped; the
// domain only when the Host header is a valid host name) and, for a signed-in or remembered
// user, the account as JSON. A page that carries the account carries a session ID: it is
// marked so that neither the browser nor the server cache keeps it.
#pragma once

#include <memory>
#include <string>

#include "base/Classes.h"
#include "server/SystemServer.h"
#include "services/pvx_ISClient.h"

namespace quarn {

// The seven cookie names without the cookie base: the fixed name and the version.
extern std::string cCookie_LoginResult;     // "ZEN_LLR_2"  "true" after a sign-in
extern std::string cCookie_PasswordDigest;  // "ZEN_PID_2"  the digest of the password
extern std::string cCookie_Username;        // "ZEN_UID_2"
extern std::string cCookie_RememberMe;      // "ZEN_RID_2"  "true": remember the user
extern std::string cCookie_UserSignedOut;   // "ZEN_USO_2"  "true" after signing out
extern std::string cCookie_SessionID;       // "ZEN_SID_2"
extern std::string cCookie_RedirectURL;     // "ZEN_RDF_2"  not read by the server

// Rebuilds the seven names with `Version` (start-up only).
void SetCookiesVersion(const std::string& Version);

// Remembered sign-in (user name and password digest from the cookies): on unless the
// server's settings switch it off (start-up only).
void SetRememberedSignInEnabled(bool AEnabled);
bool RememberedSignInEnabled();

// Whether page heads ask the identity service at all (for the space of the request's domain
// and to sign in from the cookies): on unless the server has no identity service (the
// access control "None" with no identity service URL configured), where the cookie base is
// empty and nobody is signed in from the cookies, without a call (start-up only).
void SetIdentityServiceAsked(bool AAsked);
bool IdentityServiceAsked();

// The request's host without its port.
std::string THttpRequest_GetRunningDomain(const THttpRequest& ARequest);
// "." + the running domain; empty for a request to the local host and for a Host header that
// is no valid host name.
std::string THttpRequest_GetCookieDomain(const THttpRequest& ARequest);
// The identity space of the running domain (the caller owns it), or nullptr when the
// service knows none, asking fails, or the domain is no valid host name (not asked).
std::unique_ptr<TISSpace> THttpRequest_GetSpace(const THttpRequest& ARequest);
// The last "CookieBase" entry of that space's Parameters (comma text); empty when none.
std::string THttpRequest_GetCookieBase(const THttpRequest& ARequest);

// Whether the Cookie header names the session cookie (any case, anywhere in it).
bool CookiesSessionDefined(const THttpRequest& ARequest, const std::string& ACookieBase);
bool CookiesSessionDefined(const THttpRequest& ARequest);
// The name=value entries of a Cookie header (split at ";" and blanks, quotes kept whole).
void ParseCookies(const std::string& Cookie, TStringList& Cookies);
// Without such a cookie: whether CookieValue is empty; else whether its value equals
// CookieValue, ignoring case.
bool CookieHasValue(const TStringList& Cookies, const std::string& CookieName, const std::string& CookieValue);
// Remember-me "true", not signed out, a user name and a password digest: and remembered
// sign-in on, and the digest readable (HTTPS or this machine).
bool CookiesCanAutoLogin(THttpRequest& ARequest, const std::string& ACookieBase);
bool CookiesCanAutoLogin(THttpRequest& ARequest);

// Whether the password cookie may be read for the request.
bool PasswordCookieReadable(const THttpRequest& ARequest);

class TLoginCookies : public TObject {
 public:
  explicit TLoginCookies(THttpRequest& Request);
  // With the cookie base already known.
  TLoginCookies(THttpRequest& Request, std::string ACookieBase);

  const std::string& CookieBase() const { return FCookieBase; }
  std::string SessionID() const;
  std::string LoginResult() const;
  bool RememberMe() const;
  bool UserSignedOut() const;
  std::string Username() const;
  // Empty unless PasswordCookieReadable and remembered sign-in is on.
  std::string PasswordDigest() const;

  bool AutoLoginOnStart() const;
  bool LoginDetected() const;

 private:
  std::string Cookie(const std::string& AName) const;

  THttpRequest* FRequest;  // not owned
  std::string FCookieBase;
};

// Validates the session into a fresh account and copies it into UserAccount; false (and
// UserAccount unchanged) for an empty session or when validation fails.
bool LoginBySessionID(TISClient& ISClient, const std::string& SessionID, TISUserAccount& UserAccount);
// The session first, then the user name with Password as an already encoded password
// (whose failures pass on).
void Login(TISClient& ISClient, const std::string& UserName, const std::string& Password,
           const std::string& SessionID, TISUserAccount& UserAccount);

// Writes the automatic sign-in's result block (when there is one) and the settings block into
// the page being written. Never raises for a failed sign-in.
void PrintHTMLHeader(THttpResponse& Response);

// Registers PrintHTMLHeader with the page writer (once; done when this unit is loaded).
void RegisterLoginCookies();

// The cookies as the server runs them: version "1", remembered sign-in as the settings say,
// the identity service asked when the server has one, PrintHTMLHeader registered. The stop
// puts back version "2", remembered sign-in on and the identity service asked.
void StartLoginCookies(bool ARememberedSignIn, bool AIdentityServiceAsked = true);
void StopLoginCookies();
// The settings key (section "Services") that switches remembered sign-in off with "0".
inline constexpr const char* cRememberedSignInKey = "RememberedSignIn";

// A text as the inside of a double-quoted script string that is safe in an HTML page.
std::string ScriptStringText(const std::string& AText);
// The JSON text of an account for a script in an HTML page ("<", ">", "&" escaped), without
// its password.
std::string AccountScriptJSON(const TISUserAccount& AAccount);
// A host name or IPv4 address alone (IsValidHost without other forms): no port, no
// trailing ".", no IPv6 address.
bool IsValidHostName(const std::string& AHost);

}  // namespace quarn
