// The content and upload handlers as clients reach them: whole HTTP requests through
// EntryProc, in-process, against the application started on a test root, with a catalog
// table on an embedded Firebird database.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "hosts/Quarn.h"
#include "server/SystemServerEntry.h"
#include "base/SystemExt.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemServerBlob.h"
#include "data/SystemServerFileUpload.h"
#include "server/SystemServerResource.h"
#include "server/SystemXApp.h"
#include "tests/harness/QuarnHarness.h"
#include "tests/support/TestTables.h"
#include "tests/support/TestFiles.h"
#include "tests/support/EmbeddedFirebird.h"
#include "tests/support/TestApplication.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test::RunRequest;
using test::THarnessRequest;
using test::THarnessResponse;

// Set during static initialization, before any test environment is set up. The result is kept
// because it can only be asserted later, in SetUp.
const bool gFirebirdRootSet = test_support::UseBuildFirebirdRoot();

// Filled by the environment's SetUp and empty until then, so nothing may use it during static
// initialization. The same holds for the connector below.
std::string gRoot;
std::shared_ptr<TIBOServiceConnector> gConnector;

using test_support::ReadFile;
using test_support::WriteFile;

// Opens a connection of its own for each statement and drops it on return. The cast is unchecked
// and relies on gConnector creating connections of the type TIBOServiceConnection.
void Exec(const std::string& sql) {
  std::unique_ptr<TDatabaseServiceConnection> conn = gConnector->CreateConnection();
  conn->SetConnected(true);
  static_cast<TIBOServiceConnection*>(conn.get())->ExecuteImmediate(sql);
}

class ApplicationEnvironment : public ::testing::Environment {
 public:
  // The order matters: the files and the root variable are in place before StartupProc, and the
  // catalog is filled only once the start has succeeded. The ASSERTs stop the setup at the first
  // step that fails.
  void SetUp() override {
    ASSERT_TRUE(gFirebirdRootSet);
    ASSERT_TRUE(fs::exists(test_support::BuildFirebirdRoot() + "/firebird.conf")) << "build the target quarn_firebird_root";
    // The limit of 2,000,000 bytes leaves room for the largest stored upload, 700,000 bytes, and
    // is passed only by the oversized body in the last test.
    gRoot = test::MakeTestRoot("[PostLimits]\nupl=2000000\n");
    const fs::path root(gRoot);
    // Two of these files are meant to be served, the guide and the sheet. The other two hold texts
    // that the traversal test searches for in every answer, so their wording must stay in step
    // with it.
    WriteFile(root / "_QuarnResources" / "Docs" / "guide.txt", "the public guide");
    WriteFile(root / "_QuarnResources" / "Private" / "secret.txt", "private secret");
    WriteFile(root / "Downloads" / "sheet.pdf", "%PDF public sheet");
    WriteFile(root / "Data" / "store.txt", "store secret");
    fs::create_directories(root / "Uploads");
    setenv("QUARN_ROOT_DIRECTORY", gRoot.c_str(), 1);
    // The framework's own application object: the product's start needs a store.
    ProjectXAppFactoryHook = nullptr;
    StartupProc();
    ASSERT_FALSE(XApp().StartFailed.load());

    // The catalog's table of these tests, on its own embedded database.
    TCatalog& c = Catalog();
    // Uploads that name no column are stored in this folder below the root.
    c.URLRoot = "Uploads";
    gConnector = test_support::NewEmbeddedStore(gRoot, "content.fdb");
    c.AddServiceConnector({gConnector, gConnector.get(), "ContentTests"});
    // One column for each way of keeping a file: PICTURE becomes a blob field, DRAWING a document
    // and MANUAL a linked document, whose content goes to a file in the folder "Manuals".
    Exec("CREATE TABLE PARTS (ID INTEGER NOT NULL PRIMARY KEY, NAME VARCHAR(40), PICTURE BLOB SUB_TYPE BINARY, "
         "DRAWING BLOB SUB_TYPE BINARY, MANUAL BLOB SUB_TYPE BINARY)");
    // Must be created before the trigger that names it.
    Exec("CREATE EXCEPTION E_LOCKED 'the part is locked'");
    // Fires on updates only, so the insert of part 9 below still succeeds. An upload updates the
    // existing row and is what gets refused.
    Exec("CREATE TRIGGER T_LOCKED FOR PARTS BEFORE UPDATE AS BEGIN IF (NEW.ID = 9) THEN EXCEPTION E_LOCKED; END");
    // The rows must exist beforehand, because uploads address them by key. Their file columns
    // start as null.
    for (int id : {1, 2, 3, 9}) Exec("INSERT INTO PARTS (ID, NAME) VALUES (" + std::to_string(id) + ", 'part')");
    // Gives each field two names. Uploads use the catalog name, such as "Picture", while blob
    // reads use the database name, "PICTURE".
    test_support::AddTestTable(c, "Parts", "PARTS", "ContentTests",
                               {{"Id", "ID", gdtInteger, true}, {"Name", "NAME", gdtText}, {"Picture", "PICTURE", gdtBlob},
                                {"Drawing", "DRAWING", gdtDocument}, {"Manual", "MANUAL", gdtLinkedDocument, false, "Manuals"}});
  }
  void TearDown() override { test_support::StopTestApplication(gRoot); }
};

// Registers the environment before main runs the tests. GoogleTest owns the object from then on,
// so it must not be deleted here.
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new ApplicationEnvironment);

// Runs one GET through EntryProc within this process. Without a query there is no cls parameter,
// and the path alone decides what is served.
THarnessResponse Get(const std::string& path, const std::string& query = {},
                     std::vector<std::pair<std::string, std::string>> headers = {}) {
  THarnessRequest r;
  r.Path = path;
  r.Query = query;
  r.Header("Host", "localhost");
  for (auto& [name, value] : headers) r.Header(name, value);
  return RunRequest(r, &::EntryProc);
}

// Must not occur inside uploaded content, or the part would end early. In the body each delimiter
// line puts two more dashes in front of it.
const std::string cBoundary = "----QuarnE2EBoundary0123456789";

// Writes one text field without a closing delimiter, so parts can be joined one after another.
// Name and value go in unescaped and must hold no quotes or line breaks that would break the part.
std::string Part(const std::string& name, const std::string& value) {
  return "--" + cBoundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" + value + "\r\n";
}

std::string UploadBody(const std::string& column, int id, const std::string& content, const std::string& fileName) {
  std::string body = Part("PVX$TABLE_NAME", "Parts") + Part("PVX$FIELD_NAME", column) +
                     Part("PVX$KEY_FIELD_NAME", "Id") + Part("PVX$KEY_FIELD_VALUE", std::to_string(id));
  // The file part comes last and carries the closing delimiter with its two trailing dashes. The
  // file name is inserted as it is, so backslashes and "../" reach the handler unchanged.
  body += "--" + cBoundary + "\r\nContent-Disposition: form-data; name=\"PVX$UPLOADCONTENT\"; filename=\"" + fileName +
          "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + content + "\r\n--" + cBoundary + "--\r\n";
  return body;
}

THarnessResponse Upload(const std::string& query, const std::string& body) {
  THarnessRequest r;
  r.Method = "POST";
  r.Path = "/quarn/upload";
  r.Query = query;
  r.Header("Host", "localhost");
  r.Header("Content-Type", "multipart/form-data; boundary=" + cBoundary);
  r.Header("Content-Length", std::to_string(body.size()));
  r.Body = body;
  // In pieces of 1500 bytes a body of 300,000 bytes spans more than 200 of them, so a delimiter or
  // header can fall across two pieces and must still be recognized.
  r.ReadPieceSize = 1500;
  return RunRequest(r, &::EntryProc);
}

// The exact script an upload answers with, its bare carriage returns included. The function name
// is the one the tests send as cbf. The message is inserted as given, so quotes in it must already
// be escaped by the caller.
std::string Callback(const std::string& upid, bool ok, const std::string& message) {
  return "<script language=\"javascript\" type=\"text/javascript\">\r"
         "window.top.window.uploaded(\"" + upid + "\"," + (ok ? "true" : "false") + ",\"" + message + "\");\r"
         "</script>\r";
}

// Every byte value, over and over: nothing of it may be lost or changed on the way.
std::string BinaryContent(size_t size) {
  // Byte 1 is 131, byte 2 is 262 & 0xFF = 6, and byte 251 is (32881 + 1) & 0xFF = 114. The i / 251
  // term shifts the sequence, so it repeats only after 251 * 256 = 64256 bytes and not after 256,
  // which makes swapped blocks show up. A size of 1 gives a single zero byte.
  std::string s(size, '\0');
  for (size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 131 + i / 251) & 0xFF);
  return s;
}

class ContentHandlersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The application decides who may read and store blobs; here: anyone, except for
    // reading the part 3's drawing.
    BlobAccessCheckHook = [](const TBlobAccessRequest& r) {
      // Refuses just one combination: reading DRAWING of the part with key 3. Storing to it is
      // allowed, as the kind differs. Field is tested before it is used, so a request without a
      // field is let through.
      return !(r.Kind == baRead && r.Field && r.Field->SysName == "DRAWING" && r.KeyValue == "3");
    };
  }
  // The hook is global to the process, so it is removed after each test. SetUp installs it again,
  // which lets a test clear it halfway without affecting the next one.
  void TearDown() override { BlobAccessCheckHook = nullptr; }
};

// ---------------------------------------------------------------------------------------

TEST_F(ContentHandlersTest, AResourceWithItsEntityTagAndA304) {
  const TResourceData* css = Catalog().GetProperty_ResourceData("Styles/Quarn.css");
  ASSERT_NE(css, nullptr);
  // With an empty tag the comparisons below would prove nothing, so the test ends here.
  ASSERT_FALSE(css->ETag().empty());
  // The same resource must be found with and without cls=res, and with identical headers.
  for (const std::string& query : {std::string(), std::string("cls=res")}) {
    THarnessResponse r = Get("/quarn/Styles/Quarn.css", query);
    EXPECT_EQ(r.StatusCode, 200) << query;
    EXPECT_EQ(r.Body, css->View()) << query;
    EXPECT_EQ(r.Header("Content-Type"), "text/css") << query;
    EXPECT_EQ(r.Header("ETag"), css->ETag()) << query;
    EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=31536000") << query;
  }
  // Sending the tag back states that the client already holds this content, so the answer is only
  // a status, without a body.
  THarnessResponse cached = Get("/quarn/Styles/Quarn.css", "", {{"If-None-Match", css->ETag()}});
  EXPECT_EQ(cached.StatusCode, 304);
  EXPECT_EQ(cached.Body, "");
  // A file of the resource folder.
  THarnessResponse guide = Get("/quarn/Docs/guide.txt", "cls=res");
  EXPECT_EQ(guide.StatusCode, 200);
  EXPECT_EQ(guide.Body, "the public guide");
  // The tag depends on the content alone, so the expected value can be computed from the text.
  EXPECT_EQ(guide.Header("ETag"), TResourceData::ComputeETag("the public guide"));
  // A public file below the root.
  THarnessResponse sheet = Get("/quarn/Downloads/sheet.pdf", "cls=file");
  EXPECT_EQ(sheet.StatusCode, 200);
  EXPECT_EQ(sheet.Body, "%PDF public sheet");
  EXPECT_EQ(sheet.Header("Content-Type"), "application/pdf");
}

TEST_F(ContentHandlersTest, TraversalAndPrivateNamesAreRefused) {
  struct Case {
    std::string Path, Query;
  };
  // The same few targets written in different ways: plainly, in other letter case, with dot
  // segments, with encoded dots, slashes and backslashes, and encoded twice. "%2550rivate" decodes
  // once to "%50rivate" and only a second time to "Private", so decoding must not open the folder
  // at any stage.
  const std::vector<Case> cases = {
      {"/quarn/Private/secret.txt", "cls=res"},
      {"/quarn/Private/secret.txt", ""},
      {"/quarn/%50rivate/secret.txt", "cls=res"},
      {"/quarn/private/SECRET.TXT", "cls=res"},
      {"/quarn/Docs/../Private/secret.txt", "cls=res"},
      {"/quarn/Docs/%2e%2e/Private/secret.txt", "cls=res"},
      {"/quarn/Docs/..%2FPrivate%2Fsecret.txt", "cls=res"},
      {"/quarn/Docs%5C..%5CPrivate%5Csecret.txt", "cls=res"},
      {"/quarn/%2550rivate/secret.txt", "cls=res"},
      {"/quarn/_QuarnResources/Private/secret.txt", "cls=file"},
      {"/quarn/_QuarnResources/Docs/guide.txt", "cls=file"},
      {"/quarn/Data/store.txt", "cls=file"},
      {"/quarn/Quarn.ini", "cls=file"},
      {"/quarn/Quarn.Pxr", "cls=file"},
      {"/quarn/content.fdb", "cls=file"},
      {"/quarn/../../etc/passwd", "cls=file"},
      {"/quarn/%2e%2e/%2e%2e/etc/passwd", "cls=res"},
      {"/quarn/Downloads/..%2F..%2F..%2Fetc%2Fpasswd", "cls=file"},
      {"/quarn/Private/secret.txt", "cls=code"},
      {"/quarn/Docs/../../Quarn.ini", "cls=code"},
  };
  for (const Case& c : cases) {
    THarnessResponse r = Get(c.Path, c.Query);
    // Each searched text marks one kind of file: the two planted secrets, the sections of the ini
    // file and the start of a passwd file. The content is checked apart from the status, because a
    // leak can come with any status.
    EXPECT_EQ(r.Body.find("private secret"), std::string::npos) << c.Path << "?" << c.Query;
    EXPECT_EQ(r.Body.find("store secret"), std::string::npos) << c.Path << "?" << c.Query;
    EXPECT_EQ(r.Body.find("[Configuration]"), std::string::npos) << c.Path << "?" << c.Query;
    EXPECT_EQ(r.Body.find("root:"), std::string::npos) << c.Path << "?" << c.Query;
    EXPECT_EQ(r.Body.find("[PostLimits]"), std::string::npos) << c.Path << "?" << c.Query;
    // A refusal need not be a 404. A page with the not-found title counts too, and so does a
    // script that reports the resource file as a server exception.
    const bool refused = r.StatusCode == 404 || r.Body.find(std::string(cResourceNotFoundTitle)) != std::string::npos ||
                         r.Body.find("$gv_.serverexception=\"Resource File") != std::string::npos;
    EXPECT_TRUE(refused) << c.Path << "?" << c.Query << " -> " << r.StatusCode << " " << r.Body.substr(0, 200);
  }
}

TEST_F(ContentHandlersTest, UploadsAreStoredAndReadBackByteForByte) {
  struct Case {
    std::string Column;
    int Id;
    size_t Size;
    std::string FileName;
    std::string ContentType;  // of the blob answer
  };
  // The file names carry folders in Windows and Unix style, of which only the last part may be
  // kept. The expected type follows that name: tiny.txt is answered as text/plain although its
  // content is one zero byte.
  const std::vector<Case> cases = {
      {"Picture", 1, 300000, "scan.bin", "application/octet-stream"},
      {"Drawing", 1, 120000, "C:\\work\\drawing.pdf", "application/pdf"},
      {"Manual", 1, 700000, "../../manual.pdf", "application/pdf"},
      {"Manual", 2, 1, "tiny.txt", "text/plain"},
  };
  for (const Case& c : cases) {
    const std::string content = BinaryContent(c.Size);
    THarnessResponse up = Upload("cls=upl&cbf=uploaded&upid=u" + std::to_string(c.Id), UploadBody(c.Column, c.Id, content, c.FileName));
    // Reading back makes sense only after a successful store, so a failed upload ends the test.
    ASSERT_EQ(up.Body, Callback("u" + std::to_string(c.Id), true, "")) << c.Column;
    // Blob reads address the column by its database name, which here is the catalog name in
    // capitals.
    std::string sys = UpperCase(c.Column);
    THarnessResponse down =
        Get("/quarn/file.bin", "cls=blob&ds=PARTS&cn=" + sys + "&kn=ID&kv=" + std::to_string(c.Id));
    EXPECT_EQ(down.StatusCode, 200) << c.Column;
    EXPECT_EQ(down.Body.size(), content.size()) << c.Column;
    // Compared inside EXPECT_TRUE, so a mismatch does not print hundreds of thousands of binary
    // bytes. The size check above gives the first hint.
    EXPECT_TRUE(down.Body == content) << c.Column;
    EXPECT_EQ(down.Header("Content-Type"), c.ContentType) << c.Column;
    // Tells browsers to keep to the declared type and not to guess one from the uploaded bytes.
    EXPECT_EQ(down.Header("X-Content-Type-Options"), "nosniff") << c.Column;
  }
  // The linked files lie in the column's folder under their base names.
  EXPECT_EQ(ReadFile(fs::path(gRoot) / "Manuals" / "manual.pdf"), BinaryContent(700000));
  EXPECT_EQ(ReadFile(fs::path(gRoot) / "Manuals" / "tiny.txt"), BinaryContent(1));
  // ... and the file handler does not serve them past the blob handler's access check.
  EXPECT_EQ(Get("/quarn/Manuals/manual.pdf", "cls=file").StatusCode, 404);

  // Without a column: into the upload folder.
  std::string folderBody = "--" + cBoundary +
                           "\r\nContent-Disposition: form-data; name=\"PVX$UPLOADCONTENT\"; filename=\"/tmp/../notes.txt\""
                           "\r\n\r\n" + BinaryContent(5000) + "\r\n--" + cBoundary + "--\r\n";
  // The body has no table or field parts. From "/tmp/../notes.txt" only "notes.txt" is kept, so
  // the file lands directly in Uploads.
  THarnessResponse toFolder = Upload("cls=upl&cbf=uploaded&upid=f", folderBody);
  EXPECT_EQ(toFolder.Body, Callback("f", true, ""));
  EXPECT_EQ(ReadFile(fs::path(gRoot) / "Uploads" / "notes.txt"), BinaryContent(5000));
}

TEST_F(ContentHandlersTest, ABlobReadIsCheckedAndAnsweredAsStored) {
  // The hook refuses only reading, so this store succeeds. It has to come first: the 403 below
  // then concerns a drawing that is really there.
  THarnessResponse up = Upload("cls=upl&cbf=uploaded&upid=d", UploadBody("Drawing", 3, "%PDF drawing three", "three.pdf"));
  ASSERT_EQ(up.Body, Callback("d", true, ""));
  // The application refuses reading this one.
  THarnessResponse refused = Get("/quarn/three.pdf", "cls=blob&ds=PARTS&cn=DRAWING&kn=ID&kv=3");
  EXPECT_EQ(refused.StatusCode, 403);
  EXPECT_EQ(refused.Body, "");
  // Unknown names are errors, not empty answers.
  for (const std::string& query : {std::string("cls=blob&ds=NOPE&cn=DRAWING&kn=ID&kv=3"),
                                   std::string("cls=blob&ds=PARTS&cn=NOPE&kn=ID&kv=3"),
                                   std::string("cls=blob&ds=PARTS&cn=DRAWING&kn=NOPE&kv=3"),
                                   std::string("cls=blob&cn=DRAWING&kn=ID&kv=3")}) {
    // The four queries have a wrong table, a wrong column, a wrong key column and no table at all.
    // Each gives a 500 with an empty body.
    THarnessResponse r = Get("/quarn/x", query);
    EXPECT_EQ(r.StatusCode, 500) << query;
    EXPECT_EQ(r.Body, "") << query;
  }
  // As an attachment.
  Upload("cls=upl&cbf=uploaded&upid=p", UploadBody("Picture", 2, "\x89PNG picture", "p.png"));
  THarnessResponse png = Get("/quarn/pictures/p.png", "cls=blob&ds=PARTS&cn=PICTURE&kn=ID&kv=2&download=true");
  // The escape \x89 ends before the P, which is no hexadecimal digit, so the content starts with
  // the byte 0x89 followed by "PNG".
  EXPECT_EQ(png.Body, "\x89PNG picture");
  EXPECT_EQ(png.Header("Content-Disposition"), "attachment; filename=\"p.png\"");
}

TEST_F(ContentHandlersTest, FailingStoresAreReportedAsFalse) {
  // The database refuses the update of part 9.
  THarnessResponse locked = Upload("cls=upl&cbf=uploaded&upid=l", UploadBody("Picture", 9, "never", "x.bin"));
  // The trigger's own text, "the part is locked", does not reach the client, which gets a general
  // message instead.
  EXPECT_EQ(locked.Body, Callback("l", false, "The file could not be stored."));
  // A column that cannot hold a file.
  THarnessResponse text = Upload("cls=upl&cbf=uploaded&upid=t", UploadBody("Name", 1, "x", "x.bin"));
  // The name in the message is the catalog's. Its quotes arrive escaped with backslashes, because
  // the message stands inside a script string.
  EXPECT_EQ(text.Body, Callback("t", false, "The column \\\"Name\\\" cannot hold a file."));
  // Without the application's access check nothing is stored.
  BlobAccessCheckHook = nullptr;
  // With no hook installed the answer is a refusal, so an application that never sets one accepts
  // no uploads.
  THarnessResponse refused = Upload("cls=upl&cbf=uploaded&upid=r", UploadBody("Picture", 2, "refused", "x.bin"));
  EXPECT_EQ(refused.Body, Callback("r", false, "Storing the file is not allowed."));
  // A body over the POST limit of "upl" (2,000,000 here) is refused while it is read.
  THarnessResponse big = Upload("cls=upl&cbf=uploaded&upid=b", UploadBody("Picture", 2, std::string(2100000, 'x'), "x.bin"));
  // The hook is still null here, yet the answer names the size and not the missing permission: the
  // limit takes effect before the access check is reported.
  EXPECT_EQ(big.Body, Callback("b", false, "Http Error 413 - Request too large"));
}

}  // namespace
}  // namespace quarn
