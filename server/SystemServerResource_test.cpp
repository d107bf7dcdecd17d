/*
 * Tests the handlers that serve resources, scripts and proxied scripts, by sending whole requests
 * through them and checking what arrives at a recording adapter. A global environment first fills
 * the process-wide catalog and a temporary resource folder; the tests add nothing to either. Most
 * tests use one helper, which builds the request, lets the application's table choose the handler,
 * runs it, composes the response and copies status, headers and body into a plain answer. A few
 * build a handler directly, to reach it without the application's own refusal or to call its
 * methods.
 */
#include "server/SystemServerResource.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "server/SystemLanguages.h"
#include "server/SystemXApp.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestFiles.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

using test_support::TRecordingAdapter;

// The outcome of one request, copied out of the adapter so that it outlives it. A negative Status
// is no HTTP status but says that no handler ran: -1 when the request counts as private, -2 when
// the table made no handler. The other fields then keep their defaults.
struct TAnswer {
  int32_t Status = 0;
  std::string Body;
  std::string ContentType;
  std::string ETag;
  std::string CacheControl;
  bool BlockCompression = false;
  std::string Handler;
};

// One request through the handler that the application's table holds for its kind, as
// the application object runs it (private requests get no handler there).
TAnswer Request(const std::string& path, const std::string& query = {},
            std::map<std::string, std::string> vars = {}) {
  // Declared outside the block below, because request, response and handler work on the adapter
  // and it is read once more after they are gone. It is filled completely before the run is built
  // on it.
  TRecordingAdapter adapter;
  adapter.URLText = path;
  adapter.QueryText = query;
  adapter.Vars = std::move(vars);
  TAnswer answer;
  {
    // The run lives only in this block, so the handler has been destroyed by the time the
    // adapter's record is copied.
    test_support::THandlerRun run(adapter);
    if (TXApp::IsPrivateRequest(run.Request)) {
      answer.Status = -1;
      return answer;
    }
    if (!run.MakeHandler()) {
      answer.Status = -2;
      return answer;
    }
    answer.Handler = run.HandlerName();
    run.Server->ProcessRequest();
    // Not a header but a member of the response, so it has to be read before the block ends. The
    // handler sets its choice while it processes the request, hence not earlier either.
    answer.BlockCompression = run.Response.BlockCompression;
    // Processing only prepares the response; composing it is what hands headers and body to the
    // adapter. Without this call the strings copied below would stay empty.
    run.Response.ComposeResponse(&run.Request);
  }
  answer.Status = adapter.Status;
  answer.Body = adapter.Sent;
  answer.ContentType = adapter.Header("Content-Type");
  answer.ETag = adapter.Header("ETag");
  answer.CacheControl = adapter.Header("Cache-Control");
  return answer;
}

// ---------------------------------------------------------------------------------------
// The catalog of these tests: a few resources, a script with localizable constants, a
// language, and a resource folder with public, private and outside files.

std::string gRoot;

// Registers a resource the way the catalog keeps them: ResourceDataList owns the object, while
// ResourceList maps the normalized name to a plain pointer. The pointer is taken before the move,
// since the unique_ptr is empty afterwards, and it stays valid as long as the owning list keeps
// the entry.
TResourceData* AddResource(const std::string& name, const std::string& bytes) {
  TCatalog& c = Catalog();
  auto res = std::make_unique<TResourceData>(name, ExtractFileExt(name), bytes, Now());
  TResourceData* p = res.get();
  c.ResourceList.AddValue(NormalizeResourceURL(name), p);
  c.ResourceDataList.push_back(std::move(res));
  return p;
}

using test_support::WriteFile;

// The text between the two markers is what localization replaces. The first marker starts at
// offset 10, after "var a=1;" and its line break. The range holds 10 characters of marker, 30 of
// declaration and 7 of end marker, so it is 47 long and the untouched rest begins at offset 57.
const std::string cScript = "var a=1;\r\n/*CONSTS*/var cHello=\"Hello\",cBye=\"Bye\";/*END*/\r\nfunction f(){}\r\n";

class CatalogEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    gRoot = CreateUniqueWorkFolder(fs::temp_directory_path().string(), "quarn-res-", 10);
    // Set before the catalog is touched here, so that it takes this folder as its root. The check
    // that follows ends the set-up if it took another one; the later files would then lie where
    // the handlers do not look.
    setenv("QUARN_ROOT_DIRECTORY", gRoot.c_str(), 1);
    TCatalog& c = Catalog();
    ASSERT_EQ(c.RootDirectory(), gRoot);
    for (auto [ext, type] : std::vector<std::pair<std::string, std::string>>{
             {"png", "image/png"}, {"gif", "image/gif"}, {"jpg", "image/jpeg"}, {"css", "text/css"},
             {"js", "application/javascript"}, {"txt", "text/plain"}})
      c.AddMIMEType(ext, type);
    AddResource("Styles\\Site.css", "body{color:red}");
    AddResource("Images\\Logo.png", "\x89PNG fake image");
    AddResource("Images\\Photo.jpg", "\xFF\xD8 fake jpeg");
    AddResource("Icons\\Star.gif", "GIF89a star");
    AddResource("app1.js", cScript);

    // The script is registered under its name without extension, whereas the resource and the
    // constants' record below both say "app1.js". The three have to agree apart from that
    // extension.
    auto file = std::make_unique<TJavaScriptFile>();
    file->Name = "app1";
    c.JScriptManager().AddJScriptFile(std::move(file));
    auto info = std::make_unique<TBrowserLocalizableConstsInfo>();
    info->ScriptName = "app1.js";
    const std::string marker = "/*CONSTS*/";
    // Computed from the text instead of written as numbers, so that an edit of the script keeps
    // them right. With the present text StartPos is 10 and Length is 50 + 7 - 10 = 47; the 7 is
    // the length of the end marker, which belongs to the replaced range.
    info->StartPos = static_cast<int32_t>(cScript.find(marker));
    info->Length = static_cast<int32_t>(cScript.find("/*END*/") + 7 - cScript.find(marker));
    // The two lists are filled in step: entry n of UsedNames is the name the script uses for entry
    // n of OriginalNames. Here both names are the same.
    info->OriginalNames.Add("cHello");
    info->UsedNames.Add("cHello");
    info->OriginalNames.Add("cBye");
    info->UsedNames.Add("cBye");
    c.JScriptManager().AddBrowserLocalizableConstsInfo(std::move(info));
    // The German text carries a closing script tag and backquotes on purpose. The localization
    // test expects the tag to come out with a backslash before its slash, and each backquote as an
    // escaped double quote.
    c.Languages().GetLanguageData("de", true)->AddLanguageText(
        "#b_app1.cHello = \"Hallo </script> `x`\"\n#b_app1.cBye = \"Tsch\xC3\xBCss\"\n");

    const fs::path resources = fs::path(gRoot) / "_QuarnResources";
    WriteFile(resources / "Docs" / "readme.txt", "public text");
    // Ten bytes past the size up to which a resource gets an entity tag, to reach the path that
    // sends a file without one.
    WriteFile(resources / "Docs" / "big.txt", std::string(TResourceData::cETagSizeLimit + 10, 'b'));
    WriteFile(resources / "Private" / "secret.txt", "secret");
    WriteFile(resources / "Private" / "Init" / "x.sql", "DROP TABLE X;");
    WriteFile(fs::path(gRoot) / "outside.txt", "outside the resource folder");
    // By its path the link lies inside the resource folder, but its target does not. It shows that
    // names are judged by where they finally lead.
    fs::create_symlink(fs::path(gRoot) / "outside.txt", resources / "Docs" / "link.txt");
  }
  void TearDown() override {
    // The overload with an error code does not throw, so a leftover file cannot turn a passed run
    // into a failed one.
    std::error_code ec;
    fs::remove_all(gRoot, ec);
  }
};

// Registered while static objects are initialized, thus before any test runs. GoogleTest takes
// ownership of the environment; the variable exists only to make the call happen.
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new CatalogEnvironment);

// ---------------------------------------------------------------------------------------
// Helpers.

TEST(ContentHelpers, CallbackNames) {
  struct Case {
    std::string Name;
    bool Valid;
  };
  // The length limit is inclusive: a name of exactly cMaxCallbackNameLength passes and one
  // character more fails. Dots may only separate non-empty parts, so a leading, trailing or
  // doubled dot is refused. A line break at the end and letters outside ASCII are refused as well.
  const std::vector<Case> cases = {
      {"done", true},
      {"_x$1", true},
      {"$", true},
      {"app.upload.done", true},
      {std::string(cMaxCallbackNameLength, 'a'), true},
      {std::string(cMaxCallbackNameLength + 1, 'a'), false},
      {"", false},
      {"1abc", false},
      {"a..b", false},
      {".a", false},
      {"a.", false},
      {"alert(1)", false},
      {"a;b", false},
      {"a b", false},
      {"a\"b", false},
      {"a-b", false},
      {"f\n", false},
      {"caf\xC3\xA9", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsValidCallbackName(c.Name), c.Valid) << c.Name;
}

TEST(ContentHelpers, ScriptStringEscapes) {
  struct Case {
    std::string Text, Escaped;
  };
  // The text with a NUL is given its length of 9, since the constructor from a plain literal would
  // stop after "nul". The literal "Gr..." is split before its "e", because "\x9Fe" would otherwise
  // be read as one longer hex escape. Letters outside ASCII pass unchanged, except the two Unicode
  // line separators, which older script engines take as line ends inside a string.
  const std::vector<Case> cases = {
      {"plain text", "plain text"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"back\\slash", "back\\\\slash"},
      {"</script><script>alert(1)</script>", "\\x3C/script\\x3E\\x3Cscript\\x3Ealert(1)\\x3C/script\\x3E"},
      {"it's & more", "it\\x27s \\x26 more"},
      {"line\r\nbreak\ttab", "line\\r\\nbreak\\ttab"},
      {std::string("nul\0bell\x07", 9), "nul\\x00bell\\x07"},
      {"sep\xE2\x80\xA8par\xE2\x80\xA9", "sep\\u2028par\\u2029"},
      {"Gr\xC3\xBC\xC3\x9F" "e", "Gr\xC3\xBC\xC3\x9F" "e"},
  };
  for (const Case& c : cases) EXPECT_EQ(JScriptStringInHTML(c.Text), c.Escaped) << c.Text;
}

TEST(ContentHelpers, FilesResolveInsideTheirFolderOnly) {
  const std::string folder = gRoot + "/_QuarnResources";
  // The result is the canonical path, so the expectation is made canonical too; the temporary
  // folder may itself be reached through a symbolic link.
  EXPECT_EQ(ResolveFileInFolder(folder, "Docs/readme.txt"), fs::canonical(folder + "/Docs/readme.txt").string());
  // An empty result means refused. The folder "Docs" itself is refused because it is no file, and
  // "./" or "//" are refused although they would lead to an existing file inside. The last name
  // has 17 characters with a NUL at position 15, where a C string would end and look like the
  // existing readme.txt.
  const std::vector<std::string> refused = {"",  "Docs",          "Docs/../../outside.txt", "../outside.txt",
                                            "./Docs/readme.txt", "Docs//readme.txt", "Docs/link.txt",
                                            "Docs/missing.txt", "/etc/passwd",   std::string("Docs/readme.txt\0x", 17)};
  for (const std::string& name : refused) EXPECT_EQ(ResolveFileInFolder(folder, name), "") << name;
}

// ---------------------------------------------------------------------------------------
// Resources.

TEST(ResourceServer, ServesCatalogResourcesWithTheirEntityTag) {
  TAnswer a = Request("/Styles/Site.css", "cls=res");
  EXPECT_EQ(a.Handler, "TResourceServer");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "body{color:red}");
  EXPECT_EQ(a.ContentType, "text/css");
  // The tag depends on the bytes alone, so the test can compute it independently of the server. An
  // empty one would make the comparisons below meaningless, hence the assertion.
  const std::string etag = TResourceData::ComputeETag("body{color:red}");
  ASSERT_FALSE(etag.empty());
  EXPECT_EQ(a.ETag, etag);
  // The age is in seconds: 365 * 86400 = 31536000, a year of 365 days.
  EXPECT_EQ(a.CacheControl, "private, max-age=31536000");
  EXPECT_FALSE(a.BlockCompression);

  // The browser repeats the tag: 304 without a body.
  TAnswer again = Request("/Styles/Site.css", "cls=res", {{"HTTP_IF_NONE_MATCH", etag}});
  EXPECT_EQ(again.Status, 304);
  EXPECT_EQ(again.Body, "");
  EXPECT_EQ(again.ETag, etag);
  // Another tag: the whole resource.
  TAnswer other = Request("/Styles/Site.css", "cls=res", {{"HTTP_IF_NONE_MATCH", "stale"}});
  EXPECT_EQ(other.Status, 200);
  EXPECT_EQ(other.Body, "body{color:red}");
}

TEST(ResourceServer, FindsResourcesByTheirNames) {
  struct Case {
    std::string Path;
    std::string Body;
    std::string ContentType;
    bool BlockCompression;
  };
  // The content type follows the extension in the request, not the file found: "/Icons/Star" finds
  // the GIF but is answered with an empty type and without the compression block. Asked for as
  // "/Icons/Star.gif", the same bytes get "image/gif" and the block, which spares compressing data
  // that is compressed already.
  const std::vector<Case> cases = {
      // Names without extension find ".gif", then ".jpg".
      {"/Icons/Star", "GIF89a star", "", false},
      {"/Images/Photo", "\xFF\xD8 fake jpeg", "", false},
      // Slashes match the catalog's backslashes; escapes are decoded; case is ignored.
      {"/images/logo.PNG", "\x89PNG fake image", "image/png", true},
      {"/Images/%4Cogo.png", "\x89PNG fake image", "image/png", true},
      {"/Images/x/../Logo.png", "\x89PNG fake image", "image/png", true},
      {"/Images/Photo.jpg", "\xFF\xD8 fake jpeg", "image/jpeg", true},
      {"/Icons/Star.gif", "GIF89a star", "image/gif", true},
      // A file of the resource folder.
      {"/Docs/readme.txt", "public text", "text/plain", false},
  };
  for (const Case& c : cases) {
    TAnswer a = Request(c.Path, "cls=res");
    EXPECT_EQ(a.Status, 200) << c.Path;
    EXPECT_EQ(a.Body, c.Body) << c.Path;
    EXPECT_EQ(a.ContentType, c.ContentType) << c.Path;
    EXPECT_EQ(a.BlockCompression, c.BlockCompression) << c.Path;
  }
}

TEST(ResourceServer, LargeResourceFilesAreSentFromDisk) {
  TAnswer a = Request("/Docs/big.txt", "cls=res");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body.size(), static_cast<size_t>(TResourceData::cETagSizeLimit + 10));
  // Together with the size this proves the content, as no byte other than 'b' occurs in it.
  EXPECT_EQ(a.Body.find_first_not_of('b'), std::string::npos);
  EXPECT_EQ(a.ETag, "");
}

TEST(ResourceServer, MissingPrivateAndOutsideNamesAreNotServed) {
  const std::vector<std::string> paths = {
      "/Styles/Missing.css",
      "/Private/secret.txt",
      "/private/SECRET.txt",
      "/%50rivate/secret.txt",
      "/Docs/../Private/secret.txt",
      "/Private/Init/x.sql",
      "/_QuarnResources/Private/secret.txt",
      "/../outside.txt",
      "/Docs/../../outside.txt",
      "/%2e%2e/outside.txt",
      "/Docs/link.txt",
      "/Docs/readme.txt%00.png",
  };
  for (const std::string& path : paths) {
    // Either refusal is accepted here. Only -1 is skipped, so a request for which the table made
    // no handler, reported as -2, would still fail the check for 404.
    TAnswer a = Request(path, "cls=res");
    // Private names get no handler at all; the others are answered 404 without content.
    if (a.Status == -1) continue;
    EXPECT_EQ(a.Status, 404) << path;
    EXPECT_EQ(a.Body, "") << path;
    EXPECT_EQ(a.CacheControl, "no-store") << path;
    EXPECT_EQ(a.Body.find("secret"), std::string::npos) << path;
    EXPECT_EQ(a.Body.find("outside"), std::string::npos) << path;
  }
  // Even when the application's refusal is bypassed, the handler serves no private file.
  TRecordingAdapter adapter;
  adapter.URLText = "/Private/secret.txt";
  adapter.QueryText = "cls=res";
  {
    THttpRequest request(adapter);
    THttpResponse response(adapter);
    TResourceServer server(request, response);
    // Checked before the request is processed: constructing the handler must not already have
    // picked up the private file.
    EXPECT_EQ(server.ResourceData, nullptr);
    server.ProcessRequest();
    response.ComposeResponse(&request);
  }
  EXPECT_EQ(adapter.Status, 404);
  EXPECT_EQ(adapter.Sent.find("secret"), std::string::npos);
}

TEST(ResourceServer, ResourceFileDataLoadsTheFile) {
  const std::string file = gRoot + "/_QuarnResources/Docs/readme.txt";
  TResourceFileData data(file, "Docs/readme.txt");
  EXPECT_EQ(data.View(), "public text");
  EXPECT_EQ(data.FileExt, ".txt");
  EXPECT_EQ(data.ETag(), TResourceData::ComputeETag("public text"));
  // Dates count in days, so anything above 1.0 shows that a real file date was read and not a zero
  // left in place.
  EXPECT_GT(data.LastModified, 1.0);
  TResourceFileData missing(gRoot + "/none.txt", "none.txt");
  // A file that does not exist gives empty data instead of an exception.
  EXPECT_EQ(missing.DataSize(), 0);
}

// ---------------------------------------------------------------------------------------
// Scripts.

TEST(ScriptServer, WritesTheScriptWithItsGlue) {
  TAnswer a = Request("/app1.js", "cls=code");
  EXPECT_EQ(a.Handler, "TScriptServer");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.ContentType, "application/x-javascript; charset=\"utf-8\"");
  EXPECT_EQ(a.Body, "$gv_.currentprovider=\"\";" + cScript + "$gv_.serverexception=\"\";\r");
}

TEST(ScriptServer, LocalizesConstantsForLanguagesTheCatalogOffers) {
  TAnswer de = Request("/app1.js", "cls=code&lng=de");
  // The 47 characters of the marked range, markers included, give way to one declaration ended by
  // "\r"; what stood before offset 10 and from offset 57 on is kept. The constants keep their
  // order and names, and only the values change.
  const std::string expected = "$gv_.currentprovider=\"\";var a=1;\r\n"
                               "var cHello=\"Hallo <\\/script> \\\"x\\\"\",cBye=\"Tsch\xC3\xBCss\";\r"
                               "\r\nfunction f(){}\r\n$gv_.serverexception=\"\";\r";
  EXPECT_EQ(de.Body, expected);
  // A language the catalog does not offer: the script unchanged.
  TAnswer fr = Request("/app1.js", "cls=code&lng=fr");
  EXPECT_EQ(fr.Body, "$gv_.currentprovider=\"\";" + cScript + "$gv_.serverexception=\"\";\r");
}

TEST(ScriptServer, ProviderAndCallbackLines) {
  struct Case {
    std::string Query;
    std::string Host;
    std::string Head;
    std::string Tail;
  };
  // With "cls=xcode" the provider is the Host header without its port, escaped for a script
  // string; with "cls=code" it stays empty. The last callback decodes to a quote, a bracket and a
  // further call, so it would close the string and run code if it were written out.
  const std::vector<Case> cases = {
      {"cls=xcode", "example.com:8080", "$gv_.currentprovider=\"example.com\";", "$gv_.serverexception=\"\";\r"},
      {"cls=xcode", "evil\"</script>", "$gv_.currentprovider=\"evil\\\"\\x3C/script\\x3E\";",
       "$gv_.serverexception=\"\";\r"},
      {"cls=code&cbf=app.loaded", "h", "$gv_.currentprovider=\"\";",
       "window.setTimeout(\"app.loaded\",1);\r$gv_.serverexception=\"\";\r"},
      // A callback that is not a plain name is left out.
      {"cls=code&cbf=alert(document.cookie)", "h", "$gv_.currentprovider=\"\";", "$gv_.serverexception=\"\";\r"},
      {"cls=code&cbf=a%22%29%3Balert(1)%2F%2F", "h", "$gv_.currentprovider=\"\";", "$gv_.serverexception=\"\";\r"},
  };
  for (const Case& c : cases) {
    TAnswer a = Request("/app1.js", c.Query, {{"HTTP_HOST", c.Host}});
    EXPECT_EQ(a.Body.substr(0, c.Head.size()), c.Head) << c.Query << " " << c.Host;
    // Guards the subtraction below, which would wrap around for a body shorter than the expected
    // tail.
    ASSERT_GE(a.Body.size(), c.Tail.size());
    EXPECT_EQ(a.Body.substr(a.Body.size() - c.Tail.size()), c.Tail) << c.Query;
    EXPECT_EQ(a.Body.find("alert"), std::string::npos) << c.Query;
  }
}

TEST(ScriptServer, ServiceURLOfAHost) {
  TRecordingAdapter adapter;
  adapter.URLText = "/app1.js";
  adapter.QueryText = "cls=xcode";
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  TScriptServer server(request, response);
  // The catalog of these tests has no base URL.
  EXPECT_EQ(server.GetServiceURL("example.com:8080"), "example.com");
  EXPECT_EQ(server.GetServiceURL("example.com"), "example.com");
  EXPECT_EQ(server.ScriptName(), "app1");
}

TEST(ScriptServer, AMissingScriptAnswersTheErrorToTheLoader) {
  TAnswer a = Request("/Missing.js", "cls=code&cbf=done");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.ContentType, "application/x-javascript; charset=\"utf-8\"");
  EXPECT_EQ(a.CacheControl, "no-store");
  // The status stays 200 because browsers do not run a script that comes with an error status. The
  // order matters too: the exception text is set first, so the callback finds it when it runs.
  EXPECT_EQ(a.Body,
            "$gv_.serverexception=\"Resource File \\\"Missing.js\\\" does not exist!\";"
            "window.setTimeout(\"done\",1);");
  // The name of the missing file cannot break out of the string.
  TAnswer b = Request("/x%22%3B%3C%2Fscript%3E.js", "cls=code");
  // The name decodes to a quote, a semicolon and a closing script tag. Neither the tag nor the
  // quote followed by a raw "<" may show up in the answer.
  EXPECT_EQ(b.Body.find("</script>"), std::string::npos) << b.Body;
  EXPECT_EQ(b.Body.find("\";<"), std::string::npos) << b.Body;
}

// A resource the client asks for and the catalog does not have is the client's mistake: the
// log says so as a warning, never as an error of the server.
TEST(ScriptServer, AMissingResourceIsLoggedAsAWarning) {
  test_support::TLogCapture capture;
  Request("/Missing.js", "cls=code");
  Request("/Missing.css", "cls=res");
  Request("/.js", "cls=code");
  EXPECT_EQ(capture.Recorder->Count(llWarn, "Resource File \"Missing.js\" does not exist!"), 1);
  EXPECT_EQ(capture.Recorder->Count(llWarn, "Resource File \"Missing.css\" does not exist!"), 1);
  EXPECT_EQ(capture.Recorder->Count(llWarn, "Resource File \".js\" does not exist!"), 1);
  EXPECT_EQ(capture.Recorder->Count(llError, ""), 0);
}

TEST(ScriptServer, TheBrowsersCopyIsAnsweredWith304) {
  // The tag belongs to the catalog's script alone, not to the body with the lines written around
  // it.
  const std::string etag = TResourceData::ComputeETag(cScript);
  TAnswer a = Request("/app1.js", "cls=code", {{"HTTP_IF_NONE_MATCH", etag}});
  EXPECT_EQ(a.Status, 304);
  EXPECT_EQ(a.Body, "");
}

TEST(ScriptServer, TheProxyForwardsOnlyToAllowedTargets) {
  // No target is allowed here: the forward is refused before any connection, and the
  // loader is told.
  TAnswer a = Request("/app1.js", "cls=cpxy&ServiceURL=127.0.0.1:9&cbf=done");
  EXPECT_EQ(a.Handler, "TProxyScriptServer");
  EXPECT_EQ(a.Status, 200);
  // The 403 is part of the message only; the HTTP status is 200, so that the loader runs the
  // answer and learns of the refusal.
  EXPECT_NE(a.Body.find("$gv_.serverexception=\"HttpProxy: Error (403). The proxy forwards only to the sites listed in Targets of the section [Proxies] of Quarn.ini.\";"), std::string::npos) << a.Body;
  EXPECT_EQ(a.Body.find("var a=1"), std::string::npos);
}

}  // namespace
}  // namespace quarn
