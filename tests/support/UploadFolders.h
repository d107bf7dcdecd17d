// Files that "upl" stores without a table, for the tests through the launched server: the
// names a caller may send to plant a file among the server's own, the upload itself, and a
// look over the server's folders for files that hold what an upload sent.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/LaunchedServer.h"
#include "tests/support/MultipartBodies.h"
#include "tests/support/TestFiles.h"

namespace quarn::test_support {

// A name a caller sends, and the name the file is kept under in the upload folder ("" when
// the upload is refused for its name).
struct TUploadName {
  std::string Sent;
  std::string Kept;
};

// Names of the files the server, the launcher, the web server and the engine read, in every
// form a client may send them.
inline const std::vector<TUploadName>& HostileUploadNames() {
  static const std::vector<TUploadName> names = {
      {"httpd.conf", "httpd.conf"},
      {"Quarn.ini", "Quarn.ini"},
      {"Quarn.Pxr", "Quarn.Pxr"},
      {"../LocalQuarn.ini", "LocalQuarn.ini"},
      {"..\\..\\run\\httpd.conf", "httpd.conf"},
      {"C:\\Data\\EmbFirebirdDb.fdb", "EmbFirebirdDb.fdb"},
      {"/etc/system.node", "system.node"},
      {".htaccess", ""},
      {"..", ""},
  };
  return names;
}

// The upload's callback line as "upl" answers it: `true` or `false` and the message.
inline std::string UploadAnswer(const TLaunchedServer& AServer, const std::string& AQuery,
                                const std::string& AFileName, const std::string& AContent) {
  const std::string boundary = "----upload-folder";
  const std::string body = Multipart(boundary, {TPart("PVX$UPLOADCONTENT", AContent, AFileName, true)});
  const THttpAnswer a = RequestLoopback(AServer.Port, "POST", "/quarn/?cls=upl&cbf=uploaded&upid=u1" + AQuery,
                                        "multipart/form-data; boundary=" + boundary, body);
  const std::string call = "window.top.window.uploaded(\"u1\",";
  const size_t at = a.Body.find(call);
  if (at == std::string::npos) return "no callback: " + std::to_string(a.Status) + " " + a.Body.substr(0, 400);
  return a.Body.substr(at + call.size(), a.Body.find(");", at) - at - call.size());
}

// Gives the catalog root to the account the web server's child runs as ("nobody" when the
// test runs as root), as where one ordinary user runs everything; nothing to do otherwise.
inline bool GiveRootToWebServer(const TLaunchedServer& AServer) {
  if (::geteuid() != 0) return true;
  const passwd* nobody = ::getpwnam("nobody");
  return nobody && ::chown(AServer.Root.c_str(), nobody->pw_uid, nobody->pw_gid) == 0;
}

}  // namespace quarn::test_support
