#include "data/SystemServerFileUpload.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "data/SystemConnectorsIBO.h"
#include "data/SystemServerBlob.h"
#include "data/pvx_ZeosConnector.h"
#include "data/zen_DataSource.h"
#include "server/SystemInternet.h"
#include "server/SystemWebMethod.h"
#include "server/SystemXApp.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/TestTables.h"
#include "tests/support/TestBytes.h"
#include "tests/support/TestFiles.h"
#include "tests/support/EmbeddedFirebird.h"
#include "tests/support/MultipartBodies.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------
// Multipart bodies.

using test_support::Multipart;
using test_support::TPart;

TEST(UploadFileNames, OnlyBaseNamesAreKept) {
  struct Case {
    std::string Name, Safe;
  };
  const std::vector<Case> cases = {
      {"report.pdf", "report.pdf"},
      {"C:\\Users\\me\\Desktop\\report.pdf", "report.pdf"},
      {"/etc/passwd", "passwd"},
      {"../../etc/cron.d/x", "x"},
      {"..\\..\\boot.ini", "boot.ini"},
      {"dir/", ""},
      {"..", ""},
      {".", ""},
      {".bashrc", ""},
      {"", ""},
      {"a\nb.txt", ""},
      {std::string("a\0b", 3), ""},
      {"  spaced.txt  ", "spaced.txt"},
      {std::string(300, 'n'), ""},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeUploadFileName(c.Name), c.Safe) << c.Name;
}

// ---------------------------------------------------------------------------------------
// The handlers on an embedded Firebird database.

const bool gFirebirdRootSet = test_support::UseBuildFirebirdRoot();

// A POST to "/upload" whose body the handler reads in pieces, zero bytes included.
class TUploadAdapter : public test_support::TRecordingAdapter {
 public:
  TUploadAdapter() {
    Method = "POST";
    URLText = "/upload";
    BodyPiece = 1000;
  }
};

struct TAnswer {
  int32_t Status = 0;
  std::string Body;
};

const std::string cBoundary = "----QuarnTestBoundary7MA4YWxkTrZu0gW";

TAnswer Post(const std::string& query, const std::string& body, const std::string& userAgent = "Mozilla/5.0 (X11; Linux)") {
  TUploadAdapter adapter;
  adapter.QueryText = query;
  adapter.Body = body;
  adapter.Vars = {{"CONTENT_TYPE", "multipart/form-data; boundary=" + cBoundary},
                  {"CONTENT_LENGTH", std::to_string(body.size())},
                  {"HTTP_USER_AGENT", userAgent}};
  if (test_support::RunRegisteredHandler(adapter).empty()) {
    ADD_FAILURE() << "no handler for " << query;
    return {};
  }
  return {adapter.Status, adapter.Sent};
}

std::string Callback(const std::string& upid, bool ok, const std::string& message) {
  return "<script language=\"javascript\" type=\"text/javascript\">\r"
         "window.top.window.done(\"" + upid + "\"," + (ok ? "true" : "false") + ",\"" + message + "\");\r"
         "</script>\r";
}

using test_support::ReadFile;

std::string gRoot;
std::shared_ptr<TIBOServiceConnector> gConnector;

class UploadEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(gFirebirdRootSet);
    gRoot = CreateUniqueWorkFolder(fs::temp_directory_path().string(), "quarn-upl-", 10);
    setenv("QUARN_ROOT_DIRECTORY", gRoot.c_str(), 1);
    TCatalog& c = Catalog();
    ASSERT_EQ(c.RootDirectory(), gRoot);
    fs::create_directories(gRoot + "/Uploads");
    c.URLRoot = "Uploads";

    gConnector = test_support::NewEmbeddedStore(gRoot, "test.fdb");
    gConnector->ConnectorID = "UploadTests";
    c.AddServiceConnector({gConnector, gConnector.get(), "UploadTests"});
    {
      std::unique_ptr<TDatabaseServiceConnection> conn = gConnector->CreateConnection();
      conn->SetConnected(true);
      auto* ib = static_cast<TIBOServiceConnection*>(conn.get());
      ib->ExecuteImmediate(
          "CREATE TABLE DOCS (ID INTEGER NOT NULL PRIMARY KEY, TITLE VARCHAR(50), DATA BLOB SUB_TYPE BINARY, "
          "DOC BLOB SUB_TYPE BINARY, LINKED BLOB SUB_TYPE BINARY, ROOTLINKED BLOB SUB_TYPE BINARY)");
      ib->ExecuteImmediate("CREATE EXCEPTION E_REFUSED 'this row cannot change'");
      ib->ExecuteImmediate(
          "CREATE TRIGGER T_REFUSE FOR DOCS BEFORE UPDATE AS BEGIN IF (NEW.ID = 99) THEN EXCEPTION E_REFUSED; END");
      for (int id : {1, 2, 3, 4, 5, 6, 7, 99}) ib->ExecuteImmediate("INSERT INTO DOCS (ID, TITLE) VALUES (" + std::to_string(id) + ", 'doc')");
    }

    test_support::AddTestTable(c, "Documents", "DOCS", "UploadTests",
                               {{"Id", "ID", gdtInteger, true}, {"Title", "TITLE", gdtText}, {"Data", "DATA", gdtBlob},
                                {"Doc", "DOC", gdtDocument}, {"Linked", "LINKED", gdtLinkedDocument, false, "Blobs/Linked"},
                                {"RootLinked", "ROOTLINKED", gdtLinkedDocument, false, "."}});
    c.AddMIMEType("pdf", "application/pdf");
    c.AddMIMEType("txt", "text/plain");
  }
  void TearDown() override {
    std::error_code ec;
    fs::remove_all(gRoot, ec);
  }
};

[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new UploadEnvironment);

// Everything allowed except the table "Forbidden" and files named "blocked.txt".
class UploadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    BlobAccessCheckHook = [](const TBlobAccessRequest& r) { return r.FileName != "blocked.txt"; };
  }
  void TearDown() override {
    BlobAccessCheckHook = nullptr;
    XApp().OnBeforeUploadFinalize = nullptr;
  }

  static std::string Column(int id, const std::string& column) {
    std::unique_ptr<TDatabaseServiceConnection> conn = gConnector->CreateConnection();
    conn->SetConnected(true);
    auto rs = conn->CreateDBRecordset("SELECT " + column + " FROM DOCS WHERE ID=" + std::to_string(id), "", nullptr, false);
    rs->Open();
    TMemoryStream m;
    std::string text;
    if (!rs->Eof()) {
      if (rs->Fields(0)->IsBlob())
        rs->Fields(0)->SaveToStream(m);
      else
        text = rs->Fields(0)->AsString();
    }
    rs->Close();
    return text.empty() ? std::string(m.View()) : text;
  }

  static std::string Upload(const std::string& column, int id, const std::string& content, const std::string& fileName,
                            const std::string& table = "Documents") {
    return Multipart(cBoundary, {{"PVX$TABLE_NAME", table},
                                 {"PVX$FIELD_NAME", column},
                                 {"PVX$KEY_FIELD_NAME", "Id"},
                                 {"PVX$KEY_FIELD_VALUE", std::to_string(id)},
                                 {"PVX$UPLOADCONTENT", content, fileName, true}});
  }
};

TEST_F(UploadTest, ASimpleBlobReceivesTheBytes) {
  std::string content;
  for (int i = 0; i < 70000; ++i) content.push_back(static_cast<char>(i * 7));
  TAnswer a = Post("cls=upl&cbf=done&upid=u1", Upload("Data", 1, content, "data.bin"));
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, Callback("u1", true, ""));
  EXPECT_EQ(Column(1, "DATA"), content);
}

using test_support::PatternBytes;

TEST_F(UploadTest, MultiMebibyteFilesStreamIntoASimpleBlob) {
  // Larger than LoadFromStream keeps in memory, not a multiple of any piece size; then a
  // smaller file replaces it. (The limit of "upl" is 5 MiB unless configured.)
  int64_t limit = 0;
  ASSERT_TRUE(Catalog().PostLimits.GetLimit("upl", limit));
  Catalog().PostLimits.AddLimit("upl", 16 * 1024 * 1024);
  for (size_t size : {size_t{6} * 1024 * 1024 + 12345, size_t{3} * 65536 + 1}) {
    const std::string content = PatternBytes(size, static_cast<unsigned>(size));
    TAnswer a = Post("cls=upl&cbf=done&upid=big", Upload("Data", 5, content, "big.bin"));
    EXPECT_EQ(a.Body, Callback("big", true, ""));
    const std::string stored = Column(5, "DATA");
    EXPECT_EQ(stored.size(), content.size());
    EXPECT_TRUE(stored == content);
  }
  Catalog().PostLimits.AddLimit("upl", limit);
}

// A stream that claims Size bytes but delivers only the first FailAt of them, then raises
// a read error (Raise) or reports the end (a short read).
class TFailingStream : public TStream {
 public:
  TFailingStream(int64_t ASize, int64_t AFailAt, bool ARaise) : FSize(ASize), FFailAt(AFailAt), FRaise(ARaise) {}
  int64_t Read(void* buffer, int64_t count) override {
    const int64_t n = std::max<int64_t>(0, std::min(count, FFailAt - FPos));
    if (n == 0 && count > 0) {
      if (FRaise) throw EReadError("the disk went away");
      return 0;
    }
    std::memset(buffer, 'z', static_cast<size_t>(n));
    FPos += n;
    return n;
  }
  int64_t Write(const void*, int64_t) override { return 0; }
  int64_t Seek(int64_t offset, TSeekOrigin origin) override {
    if (origin == TSeekOrigin::soBeginning) FPos = offset;
    else if (origin == TSeekOrigin::soCurrent) FPos += offset;
    else FPos = FSize + offset;
    return FPos;
  }
  void SetSize(int64_t) override {}

 private:
  int64_t FSize, FFailAt;
  bool FRaise;
  int64_t FPos = 0;
};

TEST_F(UploadTest, ContentThatFailsWhileStreamedStoresNothing) {
  ASSERT_EQ(Post("cls=upl&cbf=done&upid=o", Upload("Data", 6, "old data", "old.bin")).Body, Callback("o", true, ""));
  for (bool raise : {true, false}) {
    // The application hands over content that breaks off after 1 MiB of 3.
    XApp().OnBeforeUploadFinalize = [raise](TObject& sender) {
      auto& args = dynamic_cast<TUploadFinalizeEventArgs&>(sender);
      args.UploadData->SetDataStream(std::make_unique<TFailingStream>(3 * 1024 * 1024, 1024 * 1024, raise));
    };
    TAnswer a = Post("cls=upl&cbf=done&upid=m", Upload("Data", 6, "replacement", "new.bin"));
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, Callback("m", false, "The file could not be stored.")) << raise;
    EXPECT_EQ(Column(6, "DATA"), "old data") << raise;
  }
}

TEST_F(UploadTest, AnEmbeddedFileBlobReceivesARecord) {
  const std::string content = "%PDF-1.4 embedded \r\n\0 bytes";
  TAnswer a = Post("cls=upl&cbf=done&upid=u2", Upload("Doc", 2, content, "C:\\Users\\me\\drawing.pdf"),
                   "Mozilla/4.0 (compatible; MSIE 8.0; Windows NT 6.1)");
  EXPECT_EQ(a.Body, Callback("u2", true, ""));
  std::string raw = Column(2, "DOC");
  TMemoryStream stream;
  stream.WriteString(raw);
  TDBFileBlob blob(&stream, Catalog().GetTableFieldByName("Documents", "Doc"), true, false);
  EXPECT_EQ(blob.Description, "drawing.pdf");
  EXPECT_EQ(blob.Extension, "pdf");
  EXPECT_EQ(blob.Data->View(), content);
}

TEST_F(UploadTest, ALinkedFileBlobReplacesItsFileOnlyOnceStored) {
  const fs::path folder = fs::path(gRoot) / "Blobs" / "Linked";
  TAnswer first = Post("cls=upl&cbf=done&upid=a", Upload("Linked", 3, "first version", "../../escape/notes.txt"));
  EXPECT_EQ(first.Body, Callback("a", true, ""));
  // The base name, in the column's folder.
  EXPECT_EQ(ReadFile(folder / "notes.txt"), "first version");
  EXPECT_FALSE(fs::exists(fs::path(gRoot) / "escape"));

  TAnswer second = Post("cls=upl&cbf=done&upid=b", Upload("Linked", 3, "second version", "notes.txt"));
  EXPECT_EQ(second.Body, Callback("b", true, ""));
  // The new value got a name of its own; the old file is gone now that the value is stored.
  EXPECT_FALSE(fs::exists(folder / "notes.txt"));
  EXPECT_EQ(ReadFile(folder / "notes(1).txt"), "second version");
  TMemoryStream stream;
  stream.WriteString(Column(3, "LINKED"));
  TDBFileBlob blob(&stream, Catalog().GetTableFieldByName("Documents", "Linked"), true, false);
  EXPECT_EQ(blob.LinkedFileName, "notes(1).txt");
  EXPECT_EQ(blob.Data->View(), "second version");
}

TEST_F(UploadTest, AFailingStoreIsReportedAndKeepsTheOldFile) {
  // Row 99 refuses every update (a trigger raises); its linked file is set up first by
  // hand through the same path with the trigger's row changed.
  const fs::path folder = fs::path(gRoot) / "Blobs" / "Linked";
  TAnswer a = Post("cls=upl&cbf=done&upid=f", Upload("Linked", 99, "never stored", "refused.txt"));
  // The page learns that it failed; the database's own text stays in the log.
  EXPECT_EQ(a.Body, Callback("f", false, "The file could not be stored."));
  EXPECT_EQ(a.Body.find("ISC"), std::string::npos);
  // The file written for the value that was not stored is removed again.
  EXPECT_FALSE(fs::exists(folder / "refused.txt"));
  EXPECT_EQ(Column(99, "LINKED"), "");

  // Likewise when the previous value has a file: it stays.
  TAnswer keep = Post("cls=upl&cbf=done&upid=k", Upload("Linked", 4, "kept", "kept.txt"));
  ASSERT_EQ(keep.Body, Callback("k", true, ""));
  const std::string stored = Column(4, "LINKED");
  {
    std::unique_ptr<TDatabaseServiceConnection> conn = gConnector->CreateConnection();
    conn->SetConnected(true);
    static_cast<TIBOServiceConnection*>(conn.get())->ExecuteImmediate("ALTER TRIGGER T_REFUSE AS BEGIN IF (NEW.ID = 4) THEN EXCEPTION E_REFUSED; END");
  }
  TAnswer refused = Post("cls=upl&cbf=done&upid=r", Upload("Linked", 4, "replacement", "kept.txt"));
  EXPECT_EQ(refused.Body, Callback("r", false, "The file could not be stored."));
  EXPECT_EQ(ReadFile(folder / "kept.txt"), "kept");
  EXPECT_FALSE(fs::exists(folder / "kept(1).txt"));
  EXPECT_EQ(Column(4, "LINKED"), stored);
  {
    std::unique_ptr<TDatabaseServiceConnection> conn = gConnector->CreateConnection();
    conn->SetConnected(true);
    static_cast<TIBOServiceConnection*>(conn.get())->ExecuteImmediate("ALTER TRIGGER T_REFUSE AS BEGIN IF (NEW.ID = 99) THEN EXCEPTION E_REFUSED; END");
  }
}

TEST_F(UploadTest, UploadsThatCannotBeStoredAnswerFalse) {
  struct Case {
    std::string Title;
    std::string Body;
    std::string Message;  // part of the message
  };
  const std::vector<Case> cases = {
      {"a text column", Upload("Title", 1, "x", "x.txt"), "cannot hold a file"},
      {"an unknown column", Upload("Nope", 1, "x", "x.txt"), "Unknown column"},
      {"an unknown table", Upload("Data", 1, "x", "x.txt", "DOCS; DROP TABLE DOCS"), "Unknown table"},
      {"a missing row", Upload("Data", 12345, "x", "x.txt"), "does not exist"},
      {"no content", Upload("Data", 1, "", "x.txt"), "No file was uploaded"},
      {"the key value is not a number", Upload("Data", 1, "x", "x.txt").replace(
           Upload("Data", 1, "x", "x.txt").find("\r\n\r\n1\r\n"), 7, "\r\n\r\n1 OR 1=1\r\n"), ""},
      {"an invalid file name for a file blob", Upload("Doc", 1, "x", ".."),
       "The upload\\x27s file name \\\"..\\\" is not permitted"},
      {"a file name past 255 bytes", Upload("Doc", 1, "x", std::string(256, 'n')), "is not permitted: a file name"},
      {"a refused file name", Upload("Doc", 1, "x", "blocked.txt"), "not allowed"},
  };
  for (const Case& c : cases) {
    TAnswer a = Post("cls=upl&cbf=done&upid=x", c.Body);
    EXPECT_EQ(a.Status, 200) << c.Title;
    EXPECT_NE(a.Body.find("window.top.window.done(\"x\",false,\""), std::string::npos) << c.Title << ": " << a.Body;
    EXPECT_NE(a.Body.find(c.Message), std::string::npos) << c.Title << ": " << a.Body;
  }
  EXPECT_EQ(Column(1, "TITLE"), "doc");
}

TEST_F(UploadTest, WithoutAnAccessCheckNothingIsStored) {
  BlobAccessCheckHook = nullptr;
  TAnswer a = Post("cls=upl&cbf=done&upid=n", Upload("Data", 2, "refused by default", "x.bin"));
  EXPECT_EQ(a.Body, Callback("n", false, "Storing the file is not allowed."));
  EXPECT_EQ(Column(2, "DATA"), "");
}

TEST_F(UploadTest, WithoutAColumnTheFileGoesToTheUploadFolder) {
  const std::string body = Multipart(cBoundary, {{"PVX$UPLOADCONTENT", "folder content", "..\\..\\evil/../plan.txt", true}});
  TAnswer a = Post("cls=upl&cbf=done&upid=d", body);
  EXPECT_EQ(a.Body, Callback("d", true, ""));
  EXPECT_EQ(ReadFile(fs::path(gRoot) / "Uploads" / "plan.txt"), "folder content");
  EXPECT_FALSE(fs::exists(fs::path(gRoot) / "evil"));
  // Refused by the access check, or without a usable name: false.
  const std::string blocked = Multipart(cBoundary, {{"PVX$UPLOADCONTENT", "no", "blocked.txt", true}});
  EXPECT_EQ(Post("cls=upl&cbf=done&upid=e", blocked).Body, Callback("e", false, "Storing the file is not allowed."));
  EXPECT_FALSE(fs::exists(fs::path(gRoot) / "Uploads" / "blocked.txt"));
  const std::string hidden = Multipart(cBoundary, {{"PVX$UPLOADCONTENT", "no", ".htaccess", true}});
  EXPECT_NE(Post("cls=upl&cbf=done&upid=h", hidden).Body.find(",false,"), std::string::npos);
  EXPECT_FALSE(fs::exists(fs::path(gRoot) / "Uploads" / ".htaccess"));
}

// Where no folder is set at start, the catalog's URLRoot names the folder; where that is the
// catalog root, which holds the server's own files, its sub-folder "Uploads". A folder set at
// start is made by the first upload, open to no other account.
TEST_F(UploadTest, UploadsWithoutAColumnNeverLandInTheCatalogRoot) {
  const std::string kept = Catalog().URLRoot;
  const std::string set = gRoot + "/Data/Uploads";
  fs::create_directories(gRoot + "/Data");
  struct Case {
    std::string URLRoot, Folder, Expected;  // Folder: set at start ("" none)
  };
  const std::vector<Case> cases = {
      {gRoot, "", gRoot + "/Uploads"},
      {gRoot + "/", "", gRoot + "/Uploads"},
      {".", "", gRoot + "/Uploads"},
      {gRoot, set, set},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.URLRoot + " " + c.Folder);
    Catalog().URLRoot = c.URLRoot;
    SetUploadFolder(c.Folder);
    EXPECT_EQ(UploadFolder(), c.Expected);
    const std::string content = "Listen 1\n# " + std::to_string(++n) + "\n";
    const std::string body = Multipart(cBoundary, {{"PVX$UPLOADCONTENT", content, "httpd.conf", true}});
    EXPECT_EQ(Post("cls=upl&cbf=done&upid=r", body).Body, Callback("r", true, ""));
    EXPECT_EQ(ReadFile(c.Expected + "/httpd.conf"), content);
    EXPECT_FALSE(fs::exists(gRoot + "/httpd.conf"));
    struct stat st {};
    ASSERT_EQ(::stat(c.Expected.c_str(), &st), 0);
    if (!c.Folder.empty()) {
      EXPECT_EQ(st.st_mode & 07777, 0750u) << std::oct << st.st_mode;
    }
    std::error_code ec;
    fs::remove_all(c.Expected, ec);
  }
  SetUploadFolder("");
  Catalog().URLRoot = kept;
}

// A file blob column whose linked files lie in the catalog root takes every name there but
// those of the server's own files.
TEST_F(UploadTest, ALinkedFileInTheCatalogRootNeverTakesAServersFileName) {
  const std::vector<std::string> own = {"httpd.conf", "HTTPD.CONF", "mime.types",
                                        ExtractFileName(Catalog().GetPackageFileName()),
                                        ExtractFileName(Catalog().GetApplicationIniFileName()),
                                        "C:\\elsewhere\\" + ExtractFileName(Catalog().GetSystemNodeFileName())};
  for (const std::string& name : own) {
    SCOPED_TRACE(name);
    const std::string before = fs::exists(gRoot + "/" + name) ? ReadFile(gRoot + "/" + name) : std::string("(none)");
    TAnswer a = Post("cls=upl&cbf=done&upid=o", Upload("RootLinked", 5, "planted", name));
    EXPECT_NE(a.Body.find(",false,\"The file name is reserved for the server in this folder"), std::string::npos)
        << a.Body;
    const std::string base = name.substr(name.find_last_of("\\") == std::string::npos ? 0 : name.find_last_of("\\") + 1);
    EXPECT_EQ(fs::exists(gRoot + "/" + base) ? ReadFile(gRoot + "/" + base) : std::string("(none)"),
              base == name ? before : std::string("(none)"));
    EXPECT_EQ(Column(5, "ROOTLINKED"), "");
  }
  TAnswer a = Post("cls=upl&cbf=done&upid=k", Upload("RootLinked", 5, "a drawing", "drawing.txt"));
  EXPECT_EQ(a.Body, Callback("k", true, ""));
  EXPECT_EQ(ReadFile(gRoot + "/drawing.txt"), "a drawing");
}

TEST_F(UploadTest, CallbacksAreIdentifiersAndMessagesAreEscaped) {
  // A parse failure still calls back, with the message escaped.
  const std::string tooMany = [] {
    std::vector<TPart> parts;
    for (int i = 0; i < 300; ++i) parts.push_back({"f" + std::to_string(i), "v"});
    return Multipart(cBoundary, parts);
  }();
  TAnswer a = Post("cls=upl&cbf=done&upid=m", tooMany);
  EXPECT_EQ(a.Body, Callback("m", false, "The upload has more than 256 parts"));

  // The event's message cannot end the script.
  XApp().OnBeforeUploadFinalize = [](TObject& sender) {
    auto& args = dynamic_cast<TUploadFinalizeEventArgs&>(sender);
    args.UploadData->fSuccess = false;
    args.UploadData->fMessage = "bad \"name\" </script><script>alert(1)</script>";
    args.DoProceed = false;
  };
  TAnswer e = Post("cls=upl&cbf=app.done&upid=q", Upload("Data", 1, "x", "x.txt"));
  EXPECT_EQ(e.Body,
            "<script language=\"javascript\" type=\"text/javascript\">\r"
            "window.top.window.app.done(\"q\",false,\"bad \\\"name\\\" \\x3C/script\\x3E\\x3Cscript\\x3Ealert(1)"
            "\\x3C/script\\x3E\");\r</script>\r");
  XApp().OnBeforeUploadFinalize = nullptr;

  // Names that are not identifiers leave the call out.
  for (std::string query : {"cls=upl&cbf=alert(1)&upid=x", "cls=upl&cbf=done&upid=x%22%29%3Balert(1)%2F%2F",
                            "cls=upl&upid=x", "cls=upl&cbf=done"}) {
    TAnswer n = Post(query, Upload("Data", 1, "x", "x.txt"));
    EXPECT_EQ(n.Body,
              "<script language=\"javascript\" type=\"text/javascript\">\r</script>\r")
        << query;
  }
}

TEST_F(UploadTest, TheEventSeesTheUploadAndMayTakeItOver) {
  std::string seenContent, seenTable, seenFile;
  XApp().OnBeforeUploadFinalize = [&](TObject& sender) {
    auto& args = dynamic_cast<TUploadFinalizeEventArgs&>(sender);
    seenContent = args.UploadData->DataStream().ReadAllText();
    seenTable = args.UploadData->Param("pvx$table_name");
    seenFile = args.UploadData->Param("PVX$FILE_NAME");
    args.UploadData->fMessage = "taken over";
    args.DoProceed = false;
  };
  TAnswer a = Post("cls=upl&cbf=done&upid=t", Upload("Data", 3, "event content", "D:\\x\\event.txt"));
  EXPECT_EQ(a.Body, Callback("t", true, "taken over"));
  EXPECT_EQ(seenContent, "event content");
  EXPECT_EQ(seenTable, "Documents");
  EXPECT_EQ(seenFile, "event.txt");
  EXPECT_EQ(Column(3, "DATA"), "");
}

// Form fields are kept in memory only up to a few KiB each and a few dozen KiB together: a
// larger field, and the fields past what they may take together, lie in one file held on the
// request's hold (the bounds on request bodies), from which Param reads their values as the
// form sent them; a later field of a name takes the place of an earlier one wherever either
// lies. The upload is stored as ever.
TEST_F(UploadTest, FieldsTooLargeForMemoryAreReadFromTheirFile) {
  std::string large;
  for (int i = 0; i < 10000; ++i) large += "abcdefghi" + std::to_string(i % 10);
  std::vector<TPart> parts = {{"PVX$TABLE_NAME", "Documents"},
                              {"PVX$FIELD_NAME", "Data"},
                              {"PVX$KEY_FIELD_NAME", "Id"},
                              {"note", "  " + large + "\r\n\r\n"},
                              {"dup", std::string(9000, 'd')},
                              {"dup", "small again"},
                              {"grown", "x"},
                              {"grown", std::string(5000, 'g')}};
  for (int i = 0; i < 24; ++i) parts.push_back({"many" + std::to_string(i), std::string(3000, char('a' + i))});
  parts.push_back({"PVX$KEY_FIELD_VALUE", "7"});
  parts.push_back({"PVX$UPLOADCONTENT", "content beside large fields", "fields.bin", true});
  std::map<std::string, std::string> seen;
  std::string inMemory;
  uint64_t held = 0;
  bool file = false;
  XApp().OnBeforeUploadFinalize = [&](TObject& sender) {
    auto& args = dynamic_cast<TUploadFinalizeEventArgs&>(sender);
    for (const char* name : {"note", "dup", "grown", "many0", "many23", "PVX$KEY_FIELD_VALUE", "PVX$TABLE_NAME"})
      seen[name] = args.UploadData->Param(name);
    inMemory = args.UploadData->fParameters.Values("note");
    file = args.UploadData->fFieldFile != nullptr;
    held = args.Server->Request->BodyHold()->Held();
  };
  TAnswer a = Post("cls=upl&cbf=done&upid=lf", Multipart(cBoundary, parts));
  EXPECT_EQ(a.Body, Callback("lf", true, ""));
  EXPECT_TRUE(file);
  EXPECT_EQ(inMemory, "");  // not kept in memory
  EXPECT_TRUE(seen["note"] == large) << seen["note"].size();
  EXPECT_EQ(seen["dup"], "small again");
  EXPECT_EQ(seen["grown"], std::string(5000, 'g'));
  EXPECT_EQ(seen["many0"], std::string(3000, 'a'));
  EXPECT_EQ(seen["many23"], std::string(3000, char('a' + 23)));
  EXPECT_EQ(seen["PVX$KEY_FIELD_VALUE"], "7");
  EXPECT_EQ(seen["PVX$TABLE_NAME"], "Documents");
  // The field file and the content are held as the body's files.
  EXPECT_GE(held, large.size() + 9000 + 5000);
  EXPECT_EQ(Column(7, "DATA"), "content beside large fields");
}

TEST_F(UploadTest, ThePlainTextFormAnswersDoneOr500) {
  // "uplS3" parses and runs the event only; the plain-text answer of the family.
  std::string seen;
  XApp().OnBeforeUploadFinalize = [&](TObject& sender) {
    seen = dynamic_cast<TUploadFinalizeEventArgs&>(sender).UploadData->DataStream().ReadAllText();
  };
  TAnswer a = Post("cls=uplS3", Upload("Data", 1, "to s3", "s3.txt"));
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, "\r");
  EXPECT_EQ(seen, "to s3");
  XApp().OnBeforeUploadFinalize = nullptr;
  // A body that is not multipart is the caller's error: 400 and the message.
  TUploadAdapter adapter;
  adapter.QueryText = "cls=uplS3";
  adapter.Body = "plain";
  adapter.Vars = {{"CONTENT_TYPE", "text/plain"}, {"CONTENT_LENGTH", "5"}};
  ASSERT_NE(test_support::RunRegisteredHandler(adapter), "");
  EXPECT_EQ(adapter.Status, 400);
  EXPECT_EQ(adapter.Sent, "\rThe upload is not a multipart form\r");
}

// "uplS3" hands the upload to the application's event only for a caller whose session
// passes the request's access control (the check the domain library fills): any other is
// answered 403 with the refusal, the event never called. Without that check (a program that
// does not link the domain library) every caller is handed on.
TEST_F(UploadTest, TheS3FormRefusesACallerWhoseSessionDoesNotPass) {
  int handedOn = 0;
  XApp().OnBeforeUploadFinalize = [&](TObject&) { ++handedOn; };
  std::vector<std::string> asked;
  BodySessionCheckHook = [&](THttpRequest&, const std::string& ASession, std::string&) {
    asked.push_back(ASession);
    return ASession == "good";
  };
  struct TCase {
    std::string Query;
    int Status;
    std::string Body;
  };
  const std::string refused = "\r" + std::string(cUploadSessionRefused) + "\r";
  for (const TCase& c : std::vector<TCase>{{"cls=uplS3&SessionID=good", 200, "\r"},
                                           {"cls=uplS3&SessionID=bad", 403, refused},
                                           {"cls=uplS3", 403, refused}}) {
    handedOn = 0;
    const TAnswer a = Post(c.Query, Upload("Data", 1, "to s3", "s3.txt"));
    EXPECT_EQ(a.Status, c.Status) << c.Query;
    EXPECT_EQ(a.Body, c.Body) << c.Query;
    EXPECT_EQ(handedOn, c.Status == 200 ? 1 : 0) << c.Query;
  }
  // The URL's session is what is asked about (the held body's sender check may ask again).
  for (const std::string session : {"good", "bad", ""})
    EXPECT_NE(std::find(asked.begin(), asked.end(), session), asked.end()) << "\"" << session << "\"";
  BodySessionCheckHook = nullptr;
  EXPECT_EQ(Post("cls=uplS3&SessionID=bad", Upload("Data", 1, "to s3", "s3.txt")).Status, 200);
  XApp().OnBeforeUploadFinalize = nullptr;
}

// The plain-text form tells a failure in the server's words: a database's or a driver's own
// text, raised by the application's event, stays in the log. The database unavailable is one
// to send again later (503), any other failure the server's (500).
TEST_F(UploadTest, ThePlainTextFormTellsAFailureInTheServersWords) {
  InstallDatabaseFailureTexts();
  EZSQLException lost("Lost connection to server during query", 2013);
  lost.ConnectionLost = true;
  const EZSQLException missing("Table 'quarn.DOCS2' doesn't exist", 1146);
  const Exception own("The upload is not wanted here");
  struct TCase {
    const std::exception* Raised;
    std::string Expected;
    int Status;
  };
  for (const TCase& c : std::vector<TCase>{
           {&lost, std::string(cDatabaseUnavailableMessage), 503},
           {&missing, "The database reported error 1146; the server's log has the details.", 500},
           {&own, "The upload is not wanted here", 500},
       }) {
    XApp().OnBeforeUploadFinalize = [&](TObject&) {
      if (const auto* zeos = dynamic_cast<const EZSQLException*>(c.Raised)) throw *zeos;
      throw *static_cast<const Exception*>(c.Raised);
    };
    TAnswer a = Post("cls=uplS3", Upload("Data", 1, "to s3", "s3.txt"));
    EXPECT_EQ(a.Status, c.Status) << c.Expected;
    EXPECT_EQ(a.Body, "\r" + c.Expected + "\r");
    EXPECT_EQ(a.Body.find("EZSQLException"), std::string::npos) << a.Body;
  }
}

TEST_F(UploadTest, TheProxyForwardsOnlyToAllowedTargets) {
  TAnswer a = Post("cls=upxy&cbf=done&upid=p&ServiceURL=127.0.0.1:9", Upload("Data", 1, "x", "x.txt"));
  EXPECT_EQ(a.Body, Callback("p", false, HttpProxyTargetRefusal()));
}

}  // namespace
}  // namespace quarn
