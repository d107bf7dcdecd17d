// Texts a caller sends that no store statement and no answer should meet, through the
// stand-alone launcher and a real Apache with mod_quarn under access control "None", on both
// engines (the embedded store, and a private MariaDB server):
//   - a GUID member (a record's own GUID, or one it names) holding bytes that are no UTF-8 is
//     refused before any statement, on JSON and SOAP, by adds, updates and deletes, and the
//     answer stays valid UTF-8;
//   - a filter that is a value rather than a condition ("-0", "1", "'a'") is refused by the
//     filter check with its own message, not by the engine;
//   - a character reference to a character XML does not allow ("&#xFFFF;") fails the parse of
//     a SOAP envelope, a script and a release's XML instead of being kept as its text;
//   - an image key holding U+FFFF, U+FFFE or bytes that are no UTF-8 is refused;
//   - what only one engine would refuse as it runs a read (a column alone, a long compared
//     value or string, a number past its range, an odd ESCAPE, a lone NUL) is refused by the
//     filter check on both, at the position of the client's own text;
//   - a JSON body with a raw control character in a string is refused wherever it stands and
//     wherever its session stands;
//   - an image key, a zip entry's name or an upload's file name that no volume takes (a part
//     of more than 255 bytes) is refused as such, on every route that takes one, and an
//     "uplS3" upload from this machine is handed on under "None".
// None of them leaves an ERROR line in the server's log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/SystemXML.h"
#include "base/TextForms.h"
#include "base/UnicodeText.h"
#include "base/pvx_json.h"
#include "data/SQLParser.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/ClientZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedStores.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/MariaDBStoreAccount.h"
#include "tests/support/RealPart.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

[[maybe_unused]] ::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::ClientZip;
using test_support::FirstGUID;
using test_support::FirstMessage;
using test_support::FirstSucceeded;
using test_support::MethodResult;
using test_support::Records;
using test_support::RequestLoopback;
using test_support::TempDir;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using test_support::WriteFile;
using namespace test_support::shipped;

enum class TEngine { Firebird, MySQL };

constexpr const char* cUncarriable = "holds a character that cannot be stored";
constexpr const char* cNoCondition = "A value that is not a condition in the filter (at position ";
constexpr const char* cForbiddenReference = "a character reference to a character XML does not allow";

std::string Soap(const std::string& AOperation, const std::string& AContent) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
         "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><" +
         AOperation + ">" + AContent + "<SessionHandle>local</SessionHandle></" + AOperation +
         "></soap:Body></soap:Envelope>";
}

class CallerTextsApacheTest : public ::testing::TestWithParam<TEngine> {
 protected:
  static TMariaDBTestServer& Database() { return TMariaDBTestServer::Shared(); }
  TLaunchedServer& Server() const { return *shared_->Server; }

  static void TearDownTestSuite() { servers_.Clear(); }

  // One server per engine for all its tests: each test names the folders it makes and looks
  // for, and reads only the log lines written after it began.
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
    std::string probe;
    QUARN_REQUIRE_REAL_PART(test_support::RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
    shared_ = servers_.Get(GetParam(), [](test_support::TStoreServer& AShared) { StartEngineServer(AShared); });
  }

  static void StartEngineServer(test_support::TStoreServer& AShared) {
    AShared.Server = std::make_unique<TLaunchedServer>();
    if (GetParam() == TEngine::MySQL) {
      TMariaDBTestServer& db = Database();
      QUARN_REQUIRE_REAL_PART(db.Start()) << "no MariaDB server: " << db.StartError();
      AShared.Account = test_support::CreateMariaDBStoreAccount(db, "quarn_texts");
      // The launcher writes its settings without starting; the store is made on MariaDB.
      ASSERT_TRUE(test_support::UseMariaDBStore(*AShared.Server, AShared.Account)) << AShared.Server->Settings();
    }
    ASSERT_TRUE(AShared.Server->Start()) << AShared.Server->Diagnostics();
  }

  std::unique_ptr<TJSONObject> Call(const std::string& AMethod, const std::string& ABody) {
    return Answer(Server().Json(AMethod, "{" + ABody + ",\"SessionHandle\":\"local\"}"));
  }

  std::string AddFolder(const std::string& AHRID) {
    std::unique_ptr<TJSONObject> added =
        Call("AddZEN_Folders", "\"Records\":[{\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" +
                                   std::string(cGenericFolderType) + "\"}]");
    EXPECT_TRUE(FirstSucceeded(*added)) << JSON::Stringify(*added);
    return FirstGUID(*added);
  }

  // The folders whose HRID the filter's pattern matches.
  int FoldersLike(const std::string& APattern) {
    std::unique_ptr<TJSONObject> read = Call("GetZEN_Folders", "\"Filter\":\"HRID LIKE '" + APattern + "'\"");
    EXPECT_TRUE(test_support::Succeeded(*read)) << JSON::Stringify(*read);
    return Records(*read).Count();
  }

  // The ERROR lines the server logged after the first ASince bytes of its logs.
  std::string ErrorLinesSince(size_t ASince) const {
    const std::string logs = Server().AppLogs();
    std::string errors;
    for (size_t at = logs.find(" ERROR ", ASince); at != std::string::npos; at = logs.find(" ERROR ", at + 1)) {
      const size_t start = logs.rfind('\n', at);
      const size_t end = logs.find('\n', at);
      errors += logs.substr(start == std::string::npos ? 0 : start + 1, end - (start == std::string::npos ? 0 : start + 1)) + "\n";
    }
    return errors;
  }

  static inline test_support::TCaseServers<TEngine, test_support::TStoreServer> servers_;
  test_support::TStoreServer* shared_ = nullptr;
  TempDir dir_;
};

// A GUID member holding bytes that are no UTF-8, on every route that writes: refused with the
// member's name before any statement, and answered as valid UTF-8 (the GUID the caller sent is
// not echoed as it came). Nothing is stored, nothing changed, and no ERROR line is logged.
TEST_P(CallerTextsApacheTest, GUIDMembersThatAreNoUTF8AreRefusedBeforeAnyStatement) {
  const std::string kept = AddFolder("GuidKept");
  ASSERT_FALSE(kept.empty());
  const std::string bad = "0A1B2C3D-0000-4000-8000-\xFF\xFE" "0000000001";
  const std::string type = std::string("\"FolderTypeGUID\":\"") + cGenericFolderType + "\"";
  struct TCase {
    const char* What;
    const char* Method;  // a JSON method, "SOAP" or "Script"
    std::string Body;
    const char* Member;
  };
  const std::vector<TCase> cases = {
      {"a folder's parent", "AddZEN_Folders",
       "\"Records\":[{\"HRID\":\"GuidBad1\"," + type + ",\"ParentFolderGUID\":\"" + bad + "\"}]", "ParentFolderGUID"},
      {"a folder's type", "AddZEN_Folders", "\"Records\":[{\"HRID\":\"GuidBad2\",\"FolderTypeGUID\":\"" + bad + "\"}]",
       "FolderTypeGUID"},
      {"a new folder's own GUID", "AddZEN_Folders", "\"Records\":[{\"GUID\":\"" + bad + "\",\"HRID\":\"GuidBad3\"," + type + "}]",
       "GUID"},
      {"an item's folder", "AddZEN_Items",
       "\"Records\":[{\"HRID\":\"GUIDBAD-ITEM\",\"FolderGUID\":\"" + bad + "\",\"ContentTypeGUID\":\"" + cComponentType +
           "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
           "\"}]",
       "FolderGUID"},
      {"an updated folder's GUID", "UpdateZEN_Folders", "\"Records\":[{\"GUID\":\"" + bad + "\",\"HRID\":\"GuidBad4\"," + type + "}]",
       "GUID"},
      {"an updated folder's parent", "UpdateZEN_Folders",
       "\"Records\":[{\"GUID\":\"" + kept + "\",\"HRID\":\"GuidBad5\"," + type + ",\"ParentFolderGUID\":\"" + bad + "\"}]",
       "ParentFolderGUID"},
      {"a deleted folder's GUID", "DeleteZEN_Folders", "\"GUIDList\":[\"" + bad + "\"]", "GUID"},
      {"a SOAP folder's parent", "SOAP",
       "<Records><item><HRID>GuidBad6</HRID><FolderTypeGUID>" + std::string(cGenericFolderType) +
           "</FolderTypeGUID><ParentFolderGUID>" + bad + "</ParentFolderGUID></item></Records>",
       "ParentFolderGUID"},
      {"a script's folder's parent", "Script",
       "<HRID>GuidBad8</HRID><FolderTypeGUID>" + std::string(cGenericFolderType) + "</FolderTypeGUID><ParentFolderGUID>" +
           bad + "</ParentFolderGUID>",
       "ParentFolderGUID"},
  };
  const size_t logged = Server().AppLogs().size();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.What);
    const std::string expected = std::string(c.Member) + " of ";
    if (std::string(c.Method) == "Script") {
      const std::string script =
          "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
          "<AtomicGroups><Group><HRID>g</HRID><Commands><Command><Operation>AddZEN_Folders</Operation><Records>"
          "<ZEN_Folder>" + c.Body + "</ZEN_Folder></Records></Command></Commands></Group></AtomicGroups>"
          "</ExecuteScript>\n";
      const THttpAnswer ran = RequestLoopback(Server().Port, "POST", "/quarn/ExecuteScript", "application/zip",
                                              ClientZip(dir_, {{"ExecuteScript.xml", script}}));
      EXPECT_EQ(FirstInvalidUtf8(ran.Body), std::string::npos) << ran.Body;
      EXPECT_NE(ran.Body.find(expected + "Folder " + cUncarriable), std::string::npos) << ran.Body;
      EXPECT_EQ(ran.Body.find("<Success>true</Success>"), std::string::npos) << ran.Body;
      continue;
    }
    if (std::string(c.Method) == "SOAP") {
      const THttpAnswer answer = Server().Soap(Soap("AddZEN_Folders", c.Body));
      EXPECT_EQ(FirstInvalidUtf8(answer.Body), std::string::npos) << answer.Body;
      EXPECT_NE(answer.Body.find(cUncarriable), std::string::npos) << answer.Body;
      EXPECT_NE(answer.Body.find(expected), std::string::npos) << answer.Body;
      EXPECT_EQ(answer.Body.find("<Success>true</Success>"), std::string::npos) << answer.Body;
      continue;
    }
    const THttpAnswer answer = Server().Json(c.Method, "{" + c.Body + ",\"SessionHandle\":\"local\"}");
    EXPECT_EQ(FirstInvalidUtf8(answer.Body), std::string::npos) << answer.Body;
    std::unique_ptr<TJSONObject> json = Answer(answer);
    EXPECT_FALSE(FirstSucceeded(*json)) << answer.Body;
    const std::string message = FirstMessage(*json);
    EXPECT_NE(message.find(cUncarriable), std::string::npos) << message;
    EXPECT_EQ(message.rfind(expected, 0), 0u) << message;
  }
  // Other members holding such bytes are refused as well, and no answer repeats them.
  const std::string item = std::string("{\"HRID\":\"GUIDBAD-ITEM\",\"FolderGUID\":\"") + kept +
                           "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                           cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme + "\",";
  for (const auto& [method, body] :
       {std::pair<std::string, std::string>{"AddZEN_Folders", "\"Records\":[{\"HRID\":\"GuidBad\xFF\"," + type + "}]"},
        {"AddZEN_Folders", "\"Records\":[{\"HRID\":\"GuidBad7\",\"Description\":\"\xC3(\"," + type + "}]"},
        {"UpdateZEN_Folders",
         "\"Records\":[{\"GUID\":\"" + kept + "\",\"HRID\":\"GuidKept\xED\xA0\x80\"," + type + "}]"},
        {"AddZEN_Items", "\"Records\":[" + item + "\"Description\":\"\xFF\"}]"},
        {"AddZEN_Items", "\"Records\":[" + item +
                             "\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"],"
                             "\"RevisionParameters\":[{\"HRID\":\"P\xFF\",\"ParameterValue\":\"\xFE\"}]}]}]"}}) {
    SCOPED_TRACE(method + " " + VisibleText(body));
    const THttpAnswer answer = Server().Json(method, "{" + body + ",\"SessionHandle\":\"local\"}");
    EXPECT_EQ(FirstInvalidUtf8(answer.Body), std::string::npos) << answer.Body;
    std::unique_ptr<TJSONObject> json = Answer(answer);
    EXPECT_FALSE(FirstSucceeded(*json)) << answer.Body;
  }
  EXPECT_EQ(ErrorLinesSince(logged), "");
  // Reads that name such a GUID find nothing, without a statement the engine fails (an
  // unknown task is logged as such, as any unknown task is).
  const size_t read = Server().AppLogs().size();
  for (const auto& [method, body] :
       {std::pair<std::string, std::string>{"GetZEN_ItemRevisionDownloadURLs", "\"ItemRevisionGUIDList\":[\"" + bad + "\"]"},
        {"GetZEN_AsyncScriptTask", "\"TaskGUID\":\"" + bad + "\""},
        {"GetZEN_Folders", "\"Filter\":\"GUID = '" + bad + "'\""}}) {
    SCOPED_TRACE(method);
    const THttpAnswer answer = Server().Json(method, "{" + body + ",\"SessionHandle\":\"local\"}");
    EXPECT_EQ(answer.Status, 200) << answer.Head;
    EXPECT_EQ(FirstInvalidUtf8(answer.Body), std::string::npos) << answer.Body;
    EXPECT_EQ(answer.Body.find("The database reported"), std::string::npos) << answer.Body;
  }
  const std::string errors = ErrorLinesSince(read);
  for (const char* engine : {"ISC ERROR", "Malformed", "Incorrect string value", "Illegal mix", "GetObjects"})
    EXPECT_EQ(errors.find(engine), std::string::npos) << errors;
  EXPECT_EQ(FoldersLike("GuidBad%"), 0);
  std::unique_ptr<TJSONObject> items = Call("GetZEN_Items", "\"Filter\":\"HRID = 'GUIDBAD-ITEM'\"");
  EXPECT_EQ(Records(*items).Count(), 0) << JSON::Stringify(*items);
  EXPECT_EQ(FoldersLike("GuidKept"), 1);
}

// A filter that is a value where a condition must stand is refused by the filter check, on
// JSON and SOAP, wherever the value stands; the conditions around such values still answer.
TEST_P(CallerTextsApacheTest, AFilterThatIsNoConditionIsRefusedByTheFilterCheck) {
  ASSERT_FALSE(AddFolder("Filtered").empty());
  // (The server qualifies the filter's columns before the check reads it: the positions
  // count the client's text all the same.)
  const std::vector<std::string> refused = {"-0",    "1",           "'a'", "NULL", "(1)", "-0 OR HRID = 'Filtered'",
                                            "HRID = 'Filtered' AND 1", "NOT 0", "UPPER(HRID)", "HRID", "NOT HRID",
                                            "Description = 'x' OR HRID"};
  const size_t logged = Server().AppLogs().size();
  for (const std::string& filter : refused) {
    SCOPED_TRACE(filter);
    std::unique_ptr<TJSONObject> json = Call("GetZEN_Folders", "\"Filter\":\"" + filter + "\"");
    EXPECT_FALSE(test_support::Succeeded(*json)) << JSON::Stringify(*json);
    EXPECT_EQ(JSONObjectToString(MethodResult(*json), "Message").rfind(cNoCondition, 0), 0u) << JSON::Stringify(*json);
    EXPECT_EQ(Records(*json).Count(), 0);
    const std::string soap = Server().Soap(Soap("GetZEN_Folders", "<Filter>" + EnQuote(filter) + "</Filter>")).Body;
    EXPECT_NE(soap.find("<Success>false</Success>"), std::string::npos) << soap;
    EXPECT_NE(soap.find(cNoCondition), std::string::npos) << soap;
  }
  EXPECT_EQ(ErrorLinesSince(logged), "");
  for (const std::string filter : {"(HRID = 'Filtered')", "HRID = 'Filtered' AND 1 = 1", "((HRID)) = 'Filtered'",
                                   "NOT (HRID = 'x') AND UPPER(HRID) = 'FILTERED'"}) {
    std::unique_ptr<TJSONObject> json = Call("GetZEN_Folders", "\"Filter\":\"" + filter + "\"");
    ASSERT_TRUE(test_support::Succeeded(*json)) << filter << ": " << JSON::Stringify(*json);
    EXPECT_EQ(Records(*json).Count(), 1) << filter;
  }
}

// The filters that one engine took and the other failed as it ran the read (or that both
// took by rules of their own): each is refused by the filter check with its own message, at
// its position in the client's text, on JSON and SOAP, with nothing of it in an ERROR line;
// the bit test, in any of its spellings, selects the same rows on both engines.
TEST_P(CallerTextsApacheTest, WhatOneEngineWouldFailIsRefusedByTheFilterCheckOnBoth) {
  for (const std::string hrid : {"Bits0", "Bits4"}) ASSERT_FALSE(AddFolder(hrid).empty());
  const std::string value(cMaxComparedValueBytes, 'a');
  struct TCase {
    std::string Filter;
    std::string Answer;  // the refusal, or "rows: " and the HRIDs read, of those named "Bits..."
  };
  const std::vector<TCase> cases = {
      {"HRID", "A value that is not a condition in the filter (at position 1)"},
      {"NOT HRID", "A value that is not a condition in the filter (at position 5)"},
      {"HRID LIKE 'Bits%' AND Description", "A value that is not a condition in the filter (at position 23)"},
      {std::string(1, '\0'), "A control character in the filter (at position 1)"},
      {"HRID = '" + value + "a'", "A value of more than 3276 bytes compared with a column in the filter (at position 8)"},
      {"HRID IN ('x', '" + std::string(cMaxComparedValueBytes - 2, 'z') + "\xE4\xB8\xAD')",
       "A value of more than 3276 bytes compared with a column in the filter (at position 15)"},
      {"HRID = 'a' || '" + value + "'", "A value of more than 3276 bytes compared with a column in the filter (at position 8)"},
      {"UPPER(HRID) = '" + std::string(cMaxFilterStringCharacters + 1, 'a') + "'",
       "A string of more than 16383 characters in the filter (at position 15)"},
      {"HRID LIKE 'Bits%' ESCAPE ''", "An escape of other than one character in the filter (at position 26)"},
      {"HRID LIKE 'Bi!ts%' ESCAPE '!'", "An escape character before no \"%\", \"_\" or itself in the pattern in the filter "
                                         "(at position 11)"},
      {"Attributes = 9223372036854775808", "The number \"9223372036854775808\" is out of range in the filter (at position 14)"},
      {"Attributes = 1e309", "The number \"1e309\" is out of range in the filter (at position 14)"},
      {"HRID LIKE 'Bits%' AND Zzz = 1", "Unknown column \"Zzz\" in the filter (at position 23)"},
      {"HRID LIKE 'Bits%' order by Zzz", "Unknown column \"Zzz\" in the order clause (at position 28)"},
      // Taken, and the same on both engines.
      {"HRID = '" + value + "'", "rows: "},
      {"HRID LIKE 'Bits%' AND Attributes & 4", "rows: "},
      {"HRID LIKE 'Bits%' AND NOT (Attributes & 4)", "rows: Bits0 Bits4"},
      {"HRID LIKE 'Bits%' AND BIN_AND(Attributes, 4) = 0 AND BITAND(Attributes, 1) = 0", "rows: Bits0 Bits4"},
      {"HRID LIKE 'Bits!%' ESCAPE '!' OR HRID LIKE 'B!_%' ESCAPE '!'", "rows: "},
      {"HRID LIKE 'Bits%' AND Attributes = 1e-308", "rows: "},
  };
  const size_t logged = Server().AppLogs().size();
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Filter.substr(0, 80));
    std::string json;
    for (const char ch : c.Filter) {
      if (ch == '"' || ch == '\\') json += '\\';
      if (ch == '\0') {
        json += "\\u0000";
        continue;
      }
      json += ch;
    }
    std::unique_ptr<TJSONObject> read = Call("GetZEN_Folders", "\"Filter\":\"" + json + "\"");
    ASSERT_NE(read, nullptr);
    if (c.Answer.rfind("rows: ", 0) == 0) {
      ASSERT_TRUE(test_support::Succeeded(*read)) << JSON::Stringify(*read).substr(0, 400);
      std::vector<std::string> hrids;
      for (int i = 0; i < Records(*read).Count(); ++i) {
        const std::string hrid = test_support::Field(Records(*read), i, "HRID");
        if (hrid.rfind("Bits", 0) == 0) hrids.push_back(hrid);
      }
      std::sort(hrids.begin(), hrids.end());
      std::string rows = "rows:";
      for (const std::string& h : hrids) rows += " " + h;
      EXPECT_EQ(rows, c.Answer == "rows: " ? "rows:" : c.Answer);
      continue;
    }
    EXPECT_EQ(JSONObjectToString(MethodResult(*read), "Message"), c.Answer);
    if (c.Filter.find('\0') != std::string::npos) continue;  // XML carries no NUL
    const std::string soap = Server().Soap(Soap("GetZEN_Folders", "<Filter>" + EnQuote(c.Filter) + "</Filter>")).Body;
    EXPECT_NE(soap.find("<Message>" + EnQuote(c.Answer) + "</Message>"), std::string::npos) << soap.substr(0, 600);
  }
  EXPECT_EQ(ErrorLinesSince(logged), "");
}

// A raw control character in a JSON string is no JSON: the call is refused as a body that is
// not read, wherever the character stands and whether the session stands before it (where the
// look at the body's session reads it first) or after it.
TEST_P(CallerTextsApacheTest, RawControlCharactersInJSONStringsAreRefusedWhereverTheyStand) {
  ASSERT_FALSE(AddFolder("RawControl").empty());
  for (const int byte : {0x01, 0x09, 0x19, 0x1A, 0x1F})
    for (const size_t before : {size_t{0}, size_t{14}, size_t{15}, size_t{16}, size_t{40}})
      for (const bool sessionFirst : {true, false}) {
        const std::string value = "HRID = 'RawControl' OR HRID = '" + std::string(before, 'a') +
                                  std::string(1, static_cast<char>(byte)) + "'";
        const std::string body = sessionFirst ? "{\"SessionHandle\":\"local\",\"Filter\":\"" + value + "\"}"
                                              : "{\"Filter\":\"" + value + "\",\"SessionHandle\":\"local\"}";
        const std::string answer = Server().Json("GetZEN_Folders", body).Body;
        SCOPED_TRACE(testing::Message() << "byte " << byte << " after " << before << (sessionFirst ? ", session first" : ""));
        EXPECT_EQ(answer.find("RawControl"), std::string::npos) << answer.substr(0, 300);
        EXPECT_NE(answer.find("__jsonerror__"), std::string::npos) << answer.substr(0, 300);
      }
  // Escaped, it is the filter's to refuse.
  std::unique_ptr<TJSONObject> escaped = Call("GetZEN_Folders", "\"Filter\":\"HRID = '" + std::string(20, 'a') + "\\u001A'\"");
  EXPECT_EQ(JSONObjectToString(MethodResult(*escaped), "Message"), "A control character in the filter (at position 29)");
}

// A name that no volume takes (a part of more than 255 bytes) is refused as such on every
// route that takes one, before anything is stored: an image key (its upload and its URL), a
// zip entry (a script's, a release's) and an upload's file name; a name of 255 bytes is taken.
TEST_P(CallerTextsApacheTest, NamesNoVolumeTakesAreRefusedAsSuch) {
  const size_t logged = Server().AppLogs().size();
  const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + "image bytes";
  const std::string longest(251, 'k');
  auto uploadImage = [&](const std::string& AKey) {
    return RequestLoopback(Server().Port, "POST", "/quarn/UploadImage?sessionhandle=local&key=" + AKey,
                           "application/octet-stream", image).Body;
  };
  EXPECT_EQ(uploadImage(longest + ".png"), "OK");
  // (The image goes again once its URL is read: the image tests below count what is stored.)
  const auto removeImage = [&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(Server().Data + "/Data/Files/Images", ec))
      if (e.path().filename() == longest + ".png") fs::remove(e.path(), ec);
  };
  EXPECT_EQ(uploadImage(longest + "k.png"), "Invalid key for image.\nA key of more than 255 bytes is not permitted.");
  std::unique_ptr<TJSONObject> urls = Call("GetZEN_ImageDownloadURLs", "\"ImageKeyList\":[\"" + longest + ".png\",\"" +
                                                                         longest + "k.png\"]");
  const TJSONValue* results = MethodResult(*urls).Field("Results");
  ASSERT_TRUE(results && results->Kind() == TJSONKind::jsList) << JSON::Stringify(*urls);
  ASSERT_EQ(results->AsList().Count(), 2);
  EXPECT_EQ(test_support::Field(results->AsList(), 0, "Message"), "");
  EXPECT_EQ(test_support::Field(results->AsList(), 1, "Message"), "Invalid image key.");
  removeImage();

  // A script's archive: refused before it is unpacked, with the entry's name.
  const std::string script = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local"
                             "</SessionHandle><AtomicGroups/></ExecuteScript>\n";
  const THttpAnswer ran = RequestLoopback(Server().Port, "POST", "/quarn/ExecuteScript", "application/zip",
                                          ClientZip(dir_, {{"ExecuteScript.xml", script},
                                                           {"Files/" + std::string(256, 'x'), "data"}}));
  EXPECT_NE(ran.Body.find("<Message>The script archive holds the entry \"Files/" + std::string(58, 'x') +
                          "...[cut 198 bytes]\", a name with a part of more than 255 bytes.</Message>"),
            std::string::npos)
      << ran.Body;
  // A release's archive: the same refusal, as the release's.
  const std::string release =
      "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>"
      "0A1B2C3D-0000-4000-8000-000000000001</ItemRevisionGUID><SessionHandle>local</SessionHandle>"
      "<ReleaseNote>note</ReleaseNote></ReleaseInfo></ReleaseItemRevision>\n";
  const THttpAnswer released =
      RequestLoopback(Server().Port, "POST", "/quarn/ReleaseItemRevision", "application/octet-stream",
                      ClientZip(dir_, {{"Release.xml", release}, {"Files/d/" + std::string(256, 'x'), "bytes"}}));
  EXPECT_NE(released.Body.find("The release archive holds the entry \"Files/d/" + std::string(56, 'x') +
                               "...[cut 200 bytes]\", a name with a part of more than 255 bytes."),
            std::string::npos)
      << released.Body;
  EXPECT_EQ(released.Body.find("input/output"), std::string::npos) << released.Body;

  // An upload's file name, into the upload folder (no column named): refused with the name.
  auto upload = [&](const std::string& AFileName) {
    const std::string boundary = "----quarnnames";
    const std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"PVX$UPLOADCONTENT\"; filename=\"" +
                             AFileName + "\"\r\nContent-Type: application/octet-stream\r\n\r\nbytes\r\n--" + boundary +
                             "--\r\n";
    return RequestLoopback(Server().Port, "POST", "/quarn/?cls=upl&cbf=done&upid=u1&SessionID=local",
                           "multipart/form-data; boundary=" + boundary, body).Body;
  };
  EXPECT_NE(upload(std::string(251, 'u') + ".txt").find("done(\"u1\",true"), std::string::npos);
  for (const std::string& name : {std::string(252, 'u') + ".txt", std::string(".hidden")}) {
    const std::string answer = upload(name);
    EXPECT_NE(answer.find("done(\"u1\",false,\"The upload\\x27s file name \\\"" + name.substr(0, 64)), std::string::npos)
        << answer;
    EXPECT_NE(answer.find("is not permitted"), std::string::npos) << answer;
    EXPECT_EQ(answer.find("names no column"), std::string::npos) << answer;
  }
  // "uplS3" under "None": a caller on this machine needs no session, and is handed on.
  const THttpAnswer s3 = RequestLoopback(Server().Port, "POST", "/quarn/?cls=uplS3&SessionID=any",
                                         "multipart/form-data; boundary=x", "--x\r\nContent-Disposition: form-data; "
                                         "name=\"a\"\r\n\r\nb\r\n--x--\r\n");
  EXPECT_EQ(s3.Status, 200) << s3.Head << s3.Body;
  EXPECT_EQ(ErrorLinesSince(logged), "");
}

// A character reference to a character XML does not allow fails the parse of every XML body
// a caller sends (a SOAP envelope, a script, a release's XML), wherever it stands (an
// element's text, an attribute): nothing is stored as the reference's text. A reference to
// a character XML allows still stands for it.
TEST_P(CallerTextsApacheTest, CharacterReferencesToCharactersXMLForbidsFailTheParse) {
  const std::vector<std::string> references = {"&#xFFFF;", "&#xFFFE;", "&#x0;",      "&#1;",
                                                "&#x1B;",   "&#xD800;", "&#x110000;", "&#99999999999;"};
  const std::string type = "<FolderTypeGUID>" + std::string(cGenericFolderType) + "</FolderTypeGUID>";
  int n = 0;
  for (const std::string& reference : references) {
    SCOPED_TRACE(reference);
    const std::string tag = std::to_string(++n);
    // A SOAP envelope: in a record's text, and in an attribute.
    for (const std::string& body :
         {"<Records><item><HRID>RefSoap" + tag + "</HRID><Description>a" + reference + "b</Description>" + type +
              "</item></Records>",
          "<Records><item note=\"" + reference + "\"><HRID>RefSoapAttr" + tag + "</HRID>" + type + "</item></Records>"}) {
      const std::string answer = Server().Soap(Soap("AddZEN_Folders", body)).Body;
      EXPECT_NE(answer.find("XML Parse error"), std::string::npos) << answer;
      EXPECT_NE(answer.find(cForbiddenReference), std::string::npos) << answer;
      EXPECT_EQ(answer.find("<Success>true</Success>"), std::string::npos) << answer;
    }
    // A script.
    const std::string script =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>local</SessionHandle>"
        "<AtomicGroups><Group><HRID>g</HRID><Commands><Command><Operation>AddZEN_Folders</Operation><Records>"
        "<ZEN_Folder><HRID>RefScript" + tag + "</HRID><Description>" + reference + "</Description>" + type +
        "</ZEN_Folder></Records></Command></Commands></Group></AtomicGroups></ExecuteScript>\n";
    const THttpAnswer ran = RequestLoopback(Server().Port, "POST", "/quarn/ExecuteScript", "application/zip",
                                            ClientZip(dir_, {{"ExecuteScript.xml", script}}));
    EXPECT_NE(ran.Body.find("XML Parse error"), std::string::npos) << ran.Body;
    EXPECT_NE(ran.Body.find(cForbiddenReference), std::string::npos) << ran.Body;
    EXPECT_NE(ran.Body.find("<Success>false</Success>"), std::string::npos) << ran.Body;
    // A release's XML (its note), refused before the revision it names is looked for.
    const std::string release =
        "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>"
        "0A1B2C3D-0000-4000-8000-000000000001</ItemRevisionGUID><SessionHandle>local</SessionHandle>"
        "<ReleaseNote>note " + reference + "</ReleaseNote></ReleaseInfo></ReleaseItemRevision>\n";
    const THttpAnswer released =
        RequestLoopback(Server().Port, "POST", "/quarn/ReleaseItemRevision", "application/octet-stream",
                        ClientZip(dir_, {{"Release.xml", release}, {"Files/a.bin", "bytes"}}));
    EXPECT_NE(released.Body.find(cForbiddenReference), std::string::npos) << released.Body;
  }
  EXPECT_EQ(FoldersLike("Ref%"), 0);
  // Allowed references stand for their characters.
  const std::string answer = Server().Soap(Soap("AddZEN_Folders", "<Records><item><HRID>Allowed&#xE9;&#65;&#x1F600;</HRID>" +
                                                                     type + "</item></Records>")).Body;
  EXPECT_NE(answer.find("<Success>true</Success>"), std::string::npos) << answer;
  EXPECT_EQ(FoldersLike("Allowed\xC3\xA9" "A\xF0\x9F\x98\x80"), 1);
}

// An image key holding a character XML cannot carry is refused, by the upload and by the
// signed URL alike; nothing is stored under it.
TEST_P(CallerTextsApacheTest, ImageKeysHoldNoCharacterXMLCannotCarry) {
  const std::string image = std::string("\x89PNG\r\n\x1a\n", 8) + "image bytes";
  struct TCase {
    std::string Key;  // as sent in the URL
    std::string Answer;
  };
  const std::string refused = "Invalid key for image.\nU+FFFE, U+FFFF and text that is not UTF-8 are not permitted.";
  const std::vector<TCase> cases = {
      {"logo.png", "OK"},
      {"a%EF%BF%BF.png", refused},
      {"%EF%BF%BE", refused},
      // Bytes that are no UTF-8 are refused as the key is read from the URL.
      {"a%FF.png", "Invalid key for image."},
      {"a%ED%A0%80.png", "Invalid key for image."},
      {"a%C3%A9.png", "OK"},
  };
  for (const TCase& c : cases) {
    const THttpAnswer a = RequestLoopback(Server().Port, "POST", "/quarn/UploadImage?sessionhandle=local&key=" + c.Key,
                                          "application/octet-stream", image);
    EXPECT_EQ(a.Body, c.Answer) << c.Key;
  }
  std::vector<std::string> stored;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(Server().Data + "/Data/Files/Images", ec))
    if (e.is_regular_file()) stored.push_back(e.path().filename().string());
  std::sort(stored.begin(), stored.end());
  EXPECT_EQ(stored, (std::vector<std::string>{"a\xC3\xA9.png", "logo.png"}));
  std::unique_ptr<TJSONObject> urls = Call("GetZEN_ImageDownloadURLs", "\"ImageKeyList\":[\"a\\uFFFF.png\"]");
  EXPECT_NE(JSON::Stringify(*urls).find("Invalid image key."), std::string::npos) << JSON::Stringify(*urls);
}

INSTANTIATE_TEST_SUITE_P(Engines, CallerTextsApacheTest, ::testing::Values(TEngine::Firebird, TEngine::MySQL),
                         [](const ::testing::TestParamInfo<TEngine>& AInfo) {
                           return std::string(AInfo.param == TEngine::MySQL ? "MariaDB" : "Firebird");
                         });

}  // namespace
}  // namespace quarn
