// The content handlers of the application's resources and browser scripts:
//
//   TResourceServer      "res" (and resource names the catalog knows without "cls"): a
//                        resource of the package, or a file of the resource folder
//   TScriptServer        "code", "xcode": a browser script with its localizable constants
//                        replaced for the request's language and a few lines of glue
//   TProxyScriptServer   "cpxy": a browser script fetched from another server
//
// Each handler class is registered for its request kinds by RegisterServerHandlers.
//
// Names from the request are used only after decoding and normalising
// (THttpRequest::NormalizedResourceName): a name that points into a private folder, or a
// file that lies outside the resource folder once links are resolved, is never served.
//
// Everything a handler writes into a script is escaped for a script string inside an HTML
// page (JScriptStringInHTML), and the callback names the scripts call must be plain
// identifiers (IsValidCallbackName).
//
// Also here, shared with the upload and blob handlers: the callback-name check, the script
// string escape and the resolution of a request's file name under a folder.
#pragma once

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <string_view>

#include "base/Classes.h"
#include "base/SafePaths.h"
#include "base/SystemExt.h"
#include "server/SystemCatalog.h"
#include "server/SystemServer.h"

namespace quarn {

// ---------------------------------------------------------------------------------------
// Helpers of the handlers that answer with script.

// The longest name accepted for a script function that an answer calls.
inline constexpr size_t cMaxCallbackNameLength = 128;
// Whether a text (a URL parameter such as "cbf" or "upid") may be written into a script as
// the name of a function or an identifier: [A-Za-z_$][A-Za-z0-9_$.]*, no more than
// cMaxCallbackNameLength characters, no empty part between dots.
bool IsValidCallbackName(std::string_view AName);

// A text made safe between the double quotes of a script string, in a script file or in
// a script element of an HTML page: backslash and double quote escaped, and every
// character that could end the string, the element or the page's markup (line breaks and
// other control characters, ', <, >, &, the Unicode line and paragraph separators) written
// as an escape (\r, \n, \xHH, \uHHHH). Other UTF-8 text passes unchanged.
std::string JScriptStringInHTML(std::string_view AText);

// ResolveFileInFolder, which finds a normalised request name's file inside a folder, is
// base's (base/SafePaths.h).

// A date-time of the catalog's resources (local time) as UTC, the form in which the
// handlers report last-modified dates.
TDateTime LocalToUTCDateTime(TDateTime ALocal);

// ---------------------------------------------------------------------------------------
// Resources.

// A missing resource.
QUARN_EXCEPTION_CLASS(EUnavailableResource, Exception);

// A resource loaded from a file of the resource folder. Its bytes are owned.
class TResourceFileData : public TResourceData {
 public:
  // Loads `aFileName` when it exists (an empty resource otherwise), under the resource
  // name `aName`, with the file's modification time (local) and extension.
  TResourceFileData(const std::string& aFileName, std::string aName);

  std::unique_ptr<TMemoryStream> MemStream;

 private:
  TResourceFileData(std::unique_ptr<TMemoryStream> AStream, const std::string& aFileName, std::string aName);
};

// The base of the resource and script handlers.
class TAbstractResourceServer : public THttpServer {
 public:
  // Finds the resource of the request's name: the name with "/" turned into "\" (the
  // catalog's form); without an extension also the name + ".gif", then + ".jpg". Sets
  // MIMEtype from the name's extension and forbids compressing PNG, JPG and GIF answers.
  TAbstractResourceServer(THttpRequest& ARequest, THttpResponse& AResponse,
                          std::string_view AClassName = "TAbstractResourceServer");
  ~TAbstractResourceServer() override;

  // Raises EUnavailableResource without a resource; otherwise sets the content type and,
  // when the resource has one, the "ETag" header.
  void Execute() override;
  // Status 404, an empty body that no one caches.
  void HandleException(const std::exception& E) override;
  // A resource the client asked for and the catalog does not have is the client's mistake,
  // not the server's: logged as a warning. Anything else as the base logs it.
  void LogException(const std::exception& E) override;
  // One year.
  int64_t GetProperty_CacheMaxAgeValue() override;
  // The resource's date (UTC), or now without a resource.
  TDateTime GetProperty_LastModifiedDate() override;
  TBrowserCacheStyle GetProperty_BrowserCacheStyle() override { return ccPrivate; }
  std::string GetETag() override { return GetResourceETag(); }

  // The resource's entity tag; empty without a resource.
  std::string GetResourceETag() const;
  // The browser repeats the resource's entity tag exactly in If-None-Match.
  bool BrowserHasValidCopy() const;

  TResourceData* ResourceData = nullptr;  // the catalog's, or fOwnedResource
  std::string MIMEtype;

 protected:
  // Looks for the request's file in the application's resource folder: a small file
  // becomes ResourceData (a TResourceFileData owned by the handler); a large one is sent
  // from disk (fLargeFileName). False when there is no such public file.
  bool FindResourceFile();

  std::unique_ptr<TResourceFileData> fOwnedResource;
  // A resource-folder file too large to be held in memory; sent in blocks.
  std::string fLargeFileName;
};

class TResourceServer : public TAbstractResourceServer {
 public:
  TResourceServer(THttpRequest& ARequest, THttpResponse& AResponse,
                  std::string_view AClassName = "TResourceServer");
  // 304 when the browser's copy is valid; otherwise the resource's bytes.
  void Execute() override;
};

// ---------------------------------------------------------------------------------------
// Browser scripts.

class TBrowserLocalizableConstsInfo;

class TScriptServer : public TAbstractResourceServer {
 public:
  // The script of the request's name: the catalog's debug module of that name in the
  // debug run mode or with "dbg=true", else its resource, else the resource folder's file.
  TScriptServer(THttpRequest& ARequest, THttpResponse& AResponse, std::string_view AClassName = "TScriptServer");

  void Execute() override;
  // The script lines that hand the error to the page's loader; the status is not changed.
  void HandleException(const std::exception& E) override;

  // Writes the declaration of the script's localizable constants in the request's
  // language ("var a="...",b="...";" and a line end); nothing when the language has none.
  void WriteLocalizedBrowserConsts(std::string_view AScriptName, const TBrowserLocalizableConstsInfo& BrowserConsts);
  // The host of `AHost` (port removed), "/" and the catalog's base URL without its outer
  // slashes; the host alone when the base URL is empty.
  std::string GetServiceURL(std::string_view AHost) const;

  // The request's document name, decoded (the name the script is known by).
  std::string ScriptName() const;
  // The content type of script answers.
  std::string ScriptContentType() const;

 protected:
  // "window.setTimeout("<cbf>",1);" and a line end when "cbf" names a function.
  void WriteCallbackLine(bool ALineEnd);
};

class TProxyScriptServer : public TScriptServer {
 public:
  TProxyScriptServer(THttpRequest& ARequest, THttpResponse& AResponse,
                     std::string_view AClassName = "TProxyScriptServer");

  // Forwards the request to the server named by "ServiceURL" (only to targets the proxy
  // allow-list holds): as "xcode", or with "Generic=true" as a plain file wrapped in the
  // loader's lines.
  void Execute() override;
  // The answer comes from the other server: no entity tag of a local resource applies.
  std::string GetETag() override { return {}; }
};

}  // namespace quarn
