/*
 * Tests the helpers with tables of cases, then the whole handler against an embedded Firebird
 * database. BlobEnvironment once builds a temporary root folder, the catalog entries and the table
 * ITEMS with three rows. BlobTest installs an access check for each test and records what it is
 * asked, and Get sends a query through the registered handler and collects the answer. Catalog,
 * database and server cache are shared by the tests, so a change made by one of them stays visible
 * to those that run later.
 */
#include "data/SystemServerBlob.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/CommonUtils.h"
#include "data/SystemConnectorsIBO.h"
#include "server/SystemXApp.h"
#include "tests/support/FakeHttpHost.h"
#include "tests/support/TestTables.h"
#include "tests/support/EmbeddedFirebird.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;

// The bitmap is 6 + 10 = 16 bytes long and its size field reads 0x10 = 16, so it matches; with one
// byte more the two differ.
TEST(BlobHelpers, ImageKinds) {
  struct Case {
    std::string Bytes, Kind;
  };
  // A bitmap names its own length in bytes 2 to 5.
  const std::string bitmap = std::string("BM\x10\x00\x00\x00", 6) + std::string(10, '\0');
  // Exactly 10 bytes, the shortest length that is accepted as a JPEG.
  const std::string jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + std::string(6, '\0');
  // "BM and some text" is 16 bytes, long enough for the header test; it fails because its size
  // field, the bytes of " and", is far larger than 16.
  const std::vector<Case> cases = {
      {bitmap, "bmp"},
      {bitmap + "x", ""},  // the header's length is not the data's
      {"BM and some text", ""},
      {jpeg, "jpg"},
      {jpeg.substr(0, 4), ""},  // too short for a picture
      {"GIF89a", "gif"},
      {"GIF87a", "gif"},
      {"GIF8 is a word", ""},
      {"\x89PNG\r\n\x1A\n", "png"},
      {"\x89PNG", ""},
      {"%PDF-1.4", ""},
      {"", ""},
      {"B", ""},
      {"<svg>", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ImageKindOfBytes(c.Bytes), c.Kind) << c.Bytes;
}

// Covers names that would otherwise lead to another folder, hidden names and a zero byte. The last
// needs its explicit length of 3, since the literal would otherwise end at the zero.
TEST(BlobHelpers, FileNameParts) {
  struct Case {
    std::string Text, Part;
  };
  const std::vector<Case> cases = {
      {"DOCS", "DOCS"},         {"PVX$GUID", "PVX$GUID"}, {"a.b", "a.b"},
      {"../../etc/passwd", "%2E.%2F..%2Fetc%2Fpasswd"}, {".hidden", "%2Ehidden"},
      {"a b\\c", "a%20b%5Cc"},  {std::string("n\0l", 3), "n%00l"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FileNamePart(c.Text), c.Part) << c.Text;
    // Without a slash the result cannot name a file in another folder, whatever the text was.
    EXPECT_EQ(FileNamePart(c.Text).find('/'), std::string::npos);
  }
}

// The two groups must not overlap, and ordinary types belong to neither; otherwise RequireTarget
// would refuse them as key columns.
TEST(BlobHelpers, BlobKindsOfDataTypes) {
  for (TGenericDBDataType t : {gdtPicture, gdtLinkedPicture, gdtMultiMedia, gdtLinkedMultiMedia, gdtDocument, gdtLinkedDocument}) {
    EXPECT_TRUE(IsFileBlobDataType(t)) << t;
    EXPECT_FALSE(IsSimpleBlobDataType(t)) << t;
  }
  for (TGenericDBDataType t : {gdtMemo, gdtBlob}) {
    EXPECT_TRUE(IsSimpleBlobDataType(t)) << t;
    EXPECT_FALSE(IsFileBlobDataType(t)) << t;
  }
  for (TGenericDBDataType t : {gdtText, gdtInteger, gdtYesNo, gdtDate}) {
    EXPECT_FALSE(IsSimpleBlobDataType(t)) << t;
    EXPECT_FALSE(IsFileBlobDataType(t)) << t;
  }
}

// The hook is global to the process, so the test empties it first instead of relying on its
// initial state, and empties it again at the end.
TEST(BlobHelpers, TheAccessCheckRefusesByDefault) {
  TBlobAccessRequest ask;
  BlobAccessCheckHook = nullptr;
  EXPECT_FALSE(CheckBlobAccess(ask));
  BlobAccessCheckHook = [](const TBlobAccessRequest&) { return true; };
  EXPECT_TRUE(CheckBlobAccess(ask));
  // The exception must not leave CheckBlobAccess; it arrives here as a plain refusal.
  BlobAccessCheckHook = [](const TBlobAccessRequest&) -> bool { throw std::runtime_error("broken check"); };
  EXPECT_FALSE(CheckBlobAccess(ask));
  BlobAccessCheckHook = nullptr;
  EXPECT_FALSE(CheckBlobAccess(ask));
}

// ---------------------------------------------------------------------------------------
// The handler on an embedded Firebird database.

const bool gFirebirdRootSet = test_support::UseBuildFirebirdRoot();

using test_support::TRecordingAdapter;

// Get fills this by position, so the order of the fields has to match its return list.
struct TAnswer {
  int32_t Status = 0;
  std::string Body;
  std::string ContentType;
  std::string Disposition;
  std::string NoSniff;
  std::string Policy;
  std::string LastModified;
};

// Each call has an adapter of its own, so no header or body is carried over from an earlier
// answer. The handler's name is checked with EXPECT because ASSERT cannot be used in a function
// that returns a value.
TAnswer Get(const std::string& path, const std::string& query) {
  TRecordingAdapter adapter;
  adapter.URLText = path;
  adapter.QueryText = query;
  EXPECT_EQ(test_support::RunRegisteredHandler(adapter), "TBlobServer") << query;
  return {adapter.Status,
          adapter.Sent,
          adapter.Header("Content-Type"),
          adapter.Header("Content-Disposition"),
          adapter.Header("X-Content-Type-Options"),
          adapter.Header("Content-Security-Policy"),
          adapter.Header("Last-Modified")};
}

// Both are filled by BlobEnvironment::SetUp, so they are empty until the tests start.
std::string gRoot;
std::shared_ptr<TIBOServiceConnector> gConnector;
// Both lengths are given explicitly: the data part starts with a zero byte, which would end an
// ordinary literal at once. Behind the 8-byte signature follow 14 bytes that no test decodes.
const std::string cPng = std::string("\x89PNG\r\n\x1A\n", 8) + std::string("\0\1\2 image data", 14);
// A fixed local time, so that the Last-Modified header can be compared exactly.
const TDateTime cDocDate = EncodeDateTime(2021, 5, 6, 7, 8, 9, 0);

// A file-blob column value made as the upload handler makes it.
std::string FileBlobValue(const TDBFieldInfo* field, const std::string& name, const std::string& content) {
  // The blob writes its stored form into raw, which is returned as the column's value. The date is
  // set after loading and before saving, so the fixed date is the one stored.
  TMemoryStream raw;
  TDBFileBlob blob(&raw, field);
  TMemoryStream data;
  data.WriteString(content);
  blob.LoadFromFile(name, &data);
  blob.LastModified = cDocDate;
  EXPECT_TRUE(blob.SaveToDBField(nullptr));
  return std::string(raw.View());
}

// Runs once around all tests of the program, so the database is built a single time.
class BlobEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    ASSERT_TRUE(gFirebirdRootSet);
    gRoot = CreateUniqueWorkFolder(fs::temp_directory_path().string(), "quarn-blob-", 10);
    // The variable is set before the catalog is first asked here; the assertion below stops the
    // setup if the catalog works in another folder, before any file is made there.
    setenv("QUARN_ROOT_DIRECTORY", gRoot.c_str(), 1);
    TCatalog& c = Catalog();
    ASSERT_EQ(c.RootDirectory(), gRoot);
    // The handler takes its content types from the catalog: "png" serves the image kind found in
    // the bytes, "pdf" the extension of a file blob.
    for (auto [ext, type] : std::vector<std::pair<std::string, std::string>>{
             {"png", "image/png"}, {"pdf", "application/pdf"}, {"txt", "text/plain"}})
      c.AddMIMEType(ext, type);

    gConnector = test_support::NewEmbeddedStore(gRoot, "test.fdb");
    c.AddServiceConnector({gConnector, gConnector.get(), "BlobTests"});

    // Requests use the system names, the second text of each entry: the field "Day" is addressed
    // as DUE. "Blobs" is the folder under the root in which the files of LINKED are kept.
    TTableData& table = test_support::AddTestTable(
        c, "Items", "ITEMS", "BlobTests",
        {{"Id", "ID", gdtInteger, true}, {"Code", "CODE", gdtText}, {"Day", "DUE", gdtDate}, {"Flag", "FLAG", gdtYesNo},
         {"Ratio", "RATIO", gdtDouble}, {"Pic", "PIC", gdtBlob}, {"Thumb", "THUMB", gdtBlob}, {"Doc", "DOC", gdtDocument},
         {"Linked", "LINKED", gdtLinkedDocument, false, "Blobs"}});
    // PIC may be kept by browsers but gets no lifetime in the server cache here; THUMB gets 3600
    // seconds and serves the cache test.
    table.GetFieldBysysName("PIC")->BrowserCachingStyle = bcsAllowed;
    TDBFieldInfo* thumb = table.GetFieldBysysName("THUMB");
    thumb->BrowserCachingStyle = bcsAllowed;
    thumb->LifeTimeInServerCache = 3600;
    const TDBFieldInfo* doc = table.GetFieldBysysName("DOC");
    const TDBFieldInfo* linked = table.GetFieldBysysName("LINKED");

    std::unique_ptr<TDatabaseServiceConnection> conn = gConnector->CreateConnection();
    conn->SetConnected(true);
    // The columns carry the system names of the catalog entry above, because the handler builds
    // its SQL from those names.
    static_cast<TIBOServiceConnection*>(conn.get())
        ->ExecuteImmediate("CREATE TABLE ITEMS (ID INTEGER NOT NULL PRIMARY KEY, CODE VARCHAR(40), DUE DATE, FLAG BOOLEAN, "
                           "RATIO DOUBLE PRECISION, PIC BLOB SUB_TYPE BINARY, THUMB BLOB SUB_TYPE BINARY, DOC BLOB SUB_TYPE BINARY, "
                           "LINKED BLOB SUB_TYPE BINARY)");
    // manual.pdf lies in the folder for linked files, and secret.txt one level above it, where the
    // link of row 3 points.
    fs::create_directories(gRoot + "/Blobs");
    std::ofstream(gRoot + "/Blobs/manual.pdf", std::ios::binary) << "%PDF linked manual";
    std::ofstream(gRoot + "/secret.txt", std::ios::binary) << "outside the blob folder";
    struct Row {
      int Id;
      std::string Code, Day;
      bool Flag;
      double Ratio;
      std::string Pic, Doc, Linked;
    };
    // Row 2 has a quote and "../" in its code, so selecting by it shows that the value reaches the
    // database as data. Its picture is plain text, and its two documents are empty.
    const std::vector<Row> rows = {
        {1, "first", "2020-01-02", true, 0.5, cPng, FileBlobValue(doc, "drawing.pdf", "%PDF embedded"),
         FileBlobValue(linked, "manual.pdf", "%PDF linked manual")},
        {2, "it's ../second", "2021-03-04", false, 2.25, "plain bytes", "", ""},
    };
    auto ins = conn->CreateDBRecordset(
        "INSERT INTO ITEMS (ID, CODE, DUE, FLAG, RATIO, PIC, DOC, LINKED) VALUES (:ID, :CODE, :DUE, :FLAG, :RATIO, :PIC, :DOC, :LINKED)",
        "", nullptr, true);
    ins->Prepare();
    for (const Row& r : rows) {
      ins->ParamByName("ID").SetAsInteger(r.Id);
      ins->ParamByName("CODE").SetAsString(r.Code);
      // Turns the year-first text into the day-first form for StrToDate: "2020-01-02" becomes
      // "02/01/2020", the second of January.
      ins->ParamByName("DUE").SetAsDate(StrToDate(r.Day.substr(8, 2) + "/" + r.Day.substr(5, 2) + "/" + r.Day.substr(0, 4)));
      ins->ParamByName("FLAG").SetAsBoolean(r.Flag);
      ins->ParamByName("RATIO").SetAsDouble(r.Ratio);
      ins->ParamByName("PIC").SetAsString(r.Pic);
      ins->ParamByName("DOC").SetAsString(r.Doc);
      ins->ParamByName("LINKED").SetAsString(r.Linked);
      ins->Execute();
    }
    // THUMB is not part of the insert; row 1 gets a copy of its picture, and row 2 keeps none.
    static_cast<TIBOServiceConnection*>(conn.get())->ExecuteImmediate("UPDATE ITEMS SET THUMB = PIC WHERE ID = 1");
    // Row 3 links a file outside its folder.
    TMemoryStream raw;
    // A valid value for "x.txt" is made first and then patched, so everything but the name and its
    // length is as the blob class writes it.
    raw.WriteString(FileBlobValue(linked, "x.txt", "x"));
    std::string value(raw.View());
    // Searches from the end, so the last occurrence of the name is the one replaced.
    const size_t at = value.rfind("x.txt");
    ASSERT_NE(at, std::string::npos);
    // The name's length comes right before it.
    std::string bad = "../secret.txt";
    // Replaces 4 length bytes and the 5 letters of "x.txt". The new name has 13 characters, hence
    // 0x0D in the lowest byte, which comes first.
    value.replace(at - 4, 4 + 5, std::string("\x0D\0\0\0", 4) + bad);
    ins->ParamByName("ID").SetAsInteger(3);
    ins->ParamByName("CODE").SetAsString("three");
    ins->ParamByName("PIC").SetAsString("");
    ins->ParamByName("DOC").SetAsString("");
    ins->ParamByName("LINKED").SetAsString(value);
    ins->Execute();
    // Removes a file that making the value may have left in the folder; with the error code, a
    // missing file is no failure.
    std::error_code ec;
    fs::remove(gRoot + "/Blobs/x.txt", ec);
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a failed cleanup does not disturb the
    // test result.
    fs::remove_all(gRoot, ec);
  }
};

// GoogleTest takes ownership of the environment, so it must not be deleted here. The variable
// exists to make the registration run before main.
[[maybe_unused]] auto* const gEnvironment = ::testing::AddGlobalTestEnvironment(new BlobEnvironment);

// The check allows everything except column DOC with key "2", the case the 403 test uses.
class BlobTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lambda holds this fixture's address, so TearDown has to empty the hook before the
    // fixture goes away. The recorded Table and Field pointers lead into the catalog and stay
    // usable after Get; the Request pointer belongs to a finished request.
    BlobAccessCheckHook = [this](const TBlobAccessRequest& r) {
      Asked.push_back(r);
      return r.KeyValue != "2" || r.Field->SysName != "DOC";
    };
  }
  void TearDown() override { BlobAccessCheckHook = nullptr; }
  std::vector<TBlobAccessRequest> Asked;
};

TEST_F(BlobTest, ReadsTheColumnOfTheRecord) {
  TAnswer a = Get("/logo.png", "cls=blob&ds=ITEMS&cn=PIC&kn=ID&kv=1");
  EXPECT_EQ(a.Status, 200);
  EXPECT_EQ(a.Body, cPng);
  EXPECT_EQ(a.ContentType, "image/png");
  EXPECT_EQ(a.NoSniff, "nosniff");
  EXPECT_EQ(a.Policy, "sandbox");
  // One question per read: ValidateRequest asks, and Execute sees the flag and does not ask again.
  ASSERT_EQ(Asked.size(), 1u);
  EXPECT_EQ(Asked[0].Kind, baRead);
  EXPECT_EQ(Asked[0].Table->SysName, "ITEMS");
  EXPECT_EQ(Asked[0].Field->SysName, "PIC");
  EXPECT_EQ(Asked[0].KeyField->SysName, "ID");
  EXPECT_EQ(Asked[0].KeyValue, "1");
  // Bytes that are no image are no page either.
  TAnswer b = Get("/x", "cls=blob&ds=ITEMS&cn=PIC&kn=ID&kv=2");
  EXPECT_EQ(b.Body, "plain bytes");
  EXPECT_EQ(b.ContentType, "application/octet-stream");
}

// Selects the same two records through each kind of key column to exercise BindKeyParameter.
TEST_F(BlobTest, KeysOfEveryTypeSelectTheRecord) {
  struct Case {
    std::string Key, Value;
    std::string Body;
    int32_t Status;
  };
  // "04/03/2021" is read day first and finds row 2, and "0" binds as false. The text with OR is
  // compared as a whole and matches no code, so it gives an empty 200 like the unknown key 12345,
  // while "1 OR 1=1" is no integer and fails.
  const std::vector<Case> cases = {
      {"ID", "1", cPng, 200},
      {"ID", " 2 ", "plain bytes", 200},
      {"CODE", "first", cPng, 200},
      {"CODE", "it's ../second", "plain bytes", 200},
      {"CODE", "first' OR '1'='1", "", 200},
      {"DUE", "04/03/2021", "plain bytes", 200},
      {"FLAG", "true", cPng, 200},
      {"FLAG", "0", "plain bytes", 200},
      {"RATIO", "2.25", "plain bytes", 200},
      {"ID", "12345", "", 200},
      // A value that is not of the key's type is a failure.
      {"ID", "1 OR 1=1", "", 500},
      {"RATIO", "much", "", 500},
  };
  for (const Case& c : cases) {
    // The value is encoded so that its spaces, quotes and "=" stay inside the one parameter.
    TAnswer a = Get("/x", "cls=blob&ds=ITEMS&cn=PIC&kn=" + c.Key + "&kv=" + encodeURIComponent(c.Value));
    EXPECT_EQ(a.Status, c.Status) << c.Key << "=" << c.Value;
    EXPECT_EQ(a.Body, c.Body) << c.Key << "=" << c.Value;
  }
}

TEST_F(BlobTest, FileBlobsAnswerTheirFile) {
  TAnswer embedded = Get("/drawing.pdf", "cls=blob&ds=ITEMS&cn=DOC&kn=ID&kv=1");
  EXPECT_EQ(embedded.Status, 200);
  EXPECT_EQ(embedded.Body, "%PDF embedded");
  EXPECT_EQ(embedded.ContentType, "application/pdf");

  // Stored dates are local, so the expected header is shifted by TimeZoneBias() minutes, divided
  // by the 1440 minutes of a day.
  TAnswer linked = Get("/manual.pdf", "cls=blob&ds=ITEMS&cn=LINKED&kn=ID&kv=1");
  EXPECT_EQ(linked.Status, 200);
  EXPECT_EQ(linked.Body, "%PDF linked manual");
  EXPECT_EQ(linked.ContentType, "application/pdf");
  // The stored date (local time) is the last-modified date (GMT).
  EXPECT_EQ(linked.LastModified,
            FormatDateTime("ddd, dd mmm yyyy hh:nn:ss \"GMT\"", cDocDate - TimeZoneBias() / 1440.0));

  // A stored name that leads out of the blob folder gives nothing.
  TAnswer outside = Get("/x", "cls=blob&ds=ITEMS&cn=LINKED&kn=ID&kv=3");
  EXPECT_EQ(outside.Status, 200);
  EXPECT_EQ(outside.Body, "");

  // "TRUE" in capitals shows that the flag ignores case. The attachment is named after the last
  // part of the path, and its type is no longer that of the PDF.
  TAnswer download = Get("/files/manual.pdf", "cls=blob&ds=ITEMS&cn=LINKED&kn=ID&kv=1&download=TRUE");
  EXPECT_EQ(download.Body, "%PDF linked manual");
  EXPECT_EQ(download.Disposition, "attachment; filename=\"manual.pdf\"");
  EXPECT_EQ(download.ContentType, "application/octet-stream");
}

// Names with SQL in them are looked up whole and are not in the catalog, so they fail before any
// statement is built. DOC as key column is known but is a blob type, which RequireTarget refuses.
TEST_F(BlobTest, UnknownNamesAndRefusedReadsAreErrors) {
  struct Case {
    std::string Query;
    int32_t Status;
  };
  const std::vector<Case> cases = {
      {"cls=blob", 500},
      {"cls=blob&cn=PIC&kn=ID&kv=1", 500},
      {"cls=blob&ds=NOPE&cn=PIC&kn=ID&kv=1", 500},
      {"cls=blob&ds=ITEMS%3B%20DROP%20TABLE%20ITEMS&cn=PIC&kn=ID&kv=1", 500},
      {"cls=blob&ds=ITEMS&cn=NOPE&kn=ID&kv=1", 500},
      {"cls=blob&ds=ITEMS&cn=PIC%20FROM%20RDB%24DATABASE--&kn=ID&kv=1", 500},
      {"cls=blob&ds=ITEMS&cn=PIC&kn=NOPE&kv=1", 500},
      {"cls=blob&ds=ITEMS&cn=PIC&kn=DOC&kv=1", 500},
      // The application's check refuses this one.
      {"cls=blob&ds=ITEMS&cn=DOC&kn=ID&kv=2", 403},
  };
  for (const Case& c : cases) {
    TAnswer a = Get("/x", c.Query);
    EXPECT_EQ(a.Status, c.Status) << c.Query;
    EXPECT_EQ(a.Body, "") << c.Query;
  }
  // Without a check every read is refused.
  BlobAccessCheckHook = nullptr;
  TAnswer refused = Get("/logo.png", "cls=blob&ds=ITEMS&cn=PIC&kn=ID&kv=1");
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Body, "");
}

// The steps build on each other: the first answer fills the cache, the row is then changed behind
// it, and the old bytes in the second answer prove that it came from the file.
TEST_F(BlobTest, TheServerCacheKeepsTheAccessCheckAndSafeHeaders) {
  const std::string query = "cls=blob&ds=ITEMS&cn=THUMB&kn=ID&kv=1";
  TAnswer first = Get("/thumb.png", query);
  EXPECT_EQ(first.Status, 200);
  EXPECT_EQ(first.Body, cPng);
  EXPECT_EQ(first.ContentType, "image/png");
  const std::string cacheFile = HttpServerHost().PolvexServerCacheFolder() + "ITEMS THUMB ID 1.blob";
  ASSERT_TRUE(FileExists(cacheFile)) << cacheFile;
  {
    std::unique_ptr<TDatabaseServiceConnection> conn = gConnector->CreateConnection();
    conn->SetConnected(true);
    // Written past the handler, so nothing tells the cache. THUMB of row 1 keeps this value for
    // the rest of the run.
    static_cast<TIBOServiceConnection*>(conn.get())->ExecuteImmediate("UPDATE ITEMS SET THUMB = 'changed' WHERE ID = 1");
  }
  // From the cache: the stored copy, with headers that keep it from acting as a page.
  TAnswer cached = Get("/thumb.png", query);
  EXPECT_EQ(cached.Status, 200);
  EXPECT_EQ(cached.Body, cPng);
  // Execute did not run for this answer, so the general type set by ValidateRequest remains.
  EXPECT_EQ(cached.ContentType, "application/octet-stream");
  EXPECT_EQ(cached.NoSniff, "nosniff");
  EXPECT_EQ(cached.Policy, "sandbox");
  // The cached copy is not served past the access check.
  BlobAccessCheckHook = [](const TBlobAccessRequest&) { return false; };
  TAnswer refused = Get("/thumb.png", query);
  EXPECT_EQ(refused.Status, 403);
  EXPECT_EQ(refused.Body, "");
  // Linked files are sent from disk and never kept in the cache (it would keep no body).
  BlobAccessCheckHook = [](const TBlobAccessRequest&) { return true; };
  TDBFieldInfo* linked = Catalog().GetTableFieldBySysName("ITEMS", "LINKED");
  ASSERT_NE(linked, nullptr);
  // Gives the column a lifetime, so that being sent from disk is the one reason left not to cache
  // the answer.
  linked->LifeTimeInServerCache = 3600;
  // Asked twice because a wrongly kept empty copy would show only in the second answer.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(Get("/manual.pdf", "cls=blob&ds=ITEMS&cn=LINKED&kn=ID&kv=1").Body, "%PDF linked manual");
  // The catalog outlives this test, so the lifetime is put back for the others.
  linked->LifeTimeInServerCache = 0;
  EXPECT_FALSE(FileExists(HttpServerHost().PolvexServerCacheFolder() + "ITEMS LINKED ID 1.blob"));
}

// Builds the handler directly and runs neither ValidateRequest nor Execute; the fields the
// constructor sets are enough for both methods tested.
TEST_F(BlobTest, CacheFileNamesStayInTheCacheFolder) {
  TRecordingAdapter adapter;
  adapter.URLText = "/x";
  adapter.QueryText = "cls=blob&ds=ITEMS&cn=PIC&kn=CODE&kv=" + encodeURIComponent("../../../etc/passwd");
  THttpRequest request(adapter);
  THttpResponse response(adapter);
  TBlobServer server(request, response);
  EXPECT_EQ(server.FileNameInCache(), "ITEMS PIC CODE %2E.%2F..%2F..%2Fetc%2Fpasswd.blob");
  // PIC allows browser caching but not proxy caching, which makes the answer private.
  EXPECT_EQ(server.GetProperty_BrowserCacheStyle(), ccPrivate);

  // 15 characters of prefix and 500 of key exceed the limit of 200, so the digest takes the place
  // of the value.
  TRecordingAdapter longKey;
  longKey.URLText = "/x";
  longKey.QueryText = "cls=blob&ds=ITEMS&cn=PIC&kn=CODE&kv=" + std::string(500, 'k');
  THttpRequest request2(longKey);
  THttpResponse response2(longKey);
  TBlobServer server2(request2, response2);
  const std::string name = server2.FileNameInCache();
  EXPECT_LT(name.size(), 255u);
  // 22 is the prefix "ITEMS PIC CODE " with 15 characters plus the 7 of "sha256-"; the hexadecimal
  // digits after it are not compared.
  EXPECT_EQ(name.substr(0, 22), "ITEMS PIC CODE sha256-");
}

}  // namespace
}  // namespace quarn
