// The product as a new user starts it: the stand-alone launcher on a fresh data folder, a real
// Apache with mod_quarn, the embedded store initialised on the first start. The object web
// methods are then called over loopback HTTP in both forms, SOAP and JSON.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>

#include <filesystem>
#include <memory>
#include <string>

#include "base/pvx_json.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/WebMethodAnswers.h"
#include "tests/support/RealPart.h"
#include "tests/support/ShippedObjects.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using test_support::Answer;
using test_support::Field;
using test_support::FirstGUID;
using test_support::MethodResult;
using test_support::Records;
using test_support::RunCommand;
using test_support::Succeeded;

using namespace test_support::shipped;

// Hits may overlap, because each search resumes one character after the last hit: "aa" occurs
// twice in "aaa". The tests use it to check that a log line was written exactly once, which a
// plain find() could not tell from a repeated line.
int Count(const std::string& AText, const std::string& APiece) {
  int n = 0;
  for (size_t at = AText.find(APiece); at != std::string::npos; at = AText.find(APiece, at + 1)) ++n;
  return n;
}


// Makes a text literal for a Filter expression. The text goes in as it is, so pass values without
// an apostrophe; the callers here pass GUIDs.
std::string Quoted(const std::string& AText) { return "'" + AText + "'"; }

// AParameters is pasted in as XML, so the caller supplies complete, already escaped elements. They
// come before the SessionHandle inside the operation element, and AOperation names both its
// opening and its closing tag.
std::string SoapEnvelope(const std::string& AOperation, const std::string& AParameters) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\">"
         "<soap:Header><APIVersion>1.0</APIVersion></soap:Header><soap:Body><" +
         AOperation + ">" + AParameters + "<SessionHandle>local</SessionHandle></" + AOperation +
         "></soap:Body></soap:Envelope>";
}

// The text of the first element of that name in an XML text.
std::string ElementText(const std::string& AXML, const std::string& AName, size_t AFrom = 0) {
  // Matches the bare tag, without attributes or a namespace prefix. An AFrom of npos, as from a
  // failed find() of the caller, finds nothing and gives the empty text.
  const size_t open = AXML.find("<" + AName + ">", AFrom);
  if (open == std::string::npos) return {};
  // The 2 stands for the angle brackets: "<HRID>" found at 10 has its text at 10 + 4 + 2 = 16.
  const size_t begin = open + AName.size() + 2;
  // The closing tag is searched from the start of the text, so an earlier one cannot match. If
  // there is none, npos - begin is still larger than what remains, and substr returns the rest of
  // the text.
  return AXML.substr(begin, AXML.find("</" + AName + ">", begin) - begin);
}

// The tests call Start() themselves, since what a start does is what they check; one of them
// changes the installed files before it.
class QuarnApacheTest : public test_support::TFreshServerTest {
 protected:
  QuarnApacheTest() : TFreshServerTest(false) {}
};

// One scenario on one server, in a fixed order: the GUIDs returned by the early steps feed the
// later filters, updates and deletes. ASSERT stands where the following steps need the result,
// EXPECT where the run can go on without it.
TEST_F(QuarnApacheTest, AFirstStartInitialisesTheStoreOnceAndServesTheObjectMethods) {
  TLaunchedServer& server = Server();
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  EXPECT_EQ(Count(server.AppLogs(), "---- Successfully initialized quarn."), 1) << server.Diagnostics();
  EXPECT_NE(server.Settings().find("Initialized=1"), std::string::npos) << server.Settings();
  // The access control the launcher configured survives the first start's saving of the
  // providers.
  EXPECT_NE(server.Settings().find("AccessControlType=None"), std::string::npos) << server.Settings();

  // The shipped objects.
  struct {
    const char* Method;
    // An exact number, not a minimum, so a change to the shipped objects has to be carried over
    // here. The 5 content types are counted again after the restart and are part of the 1006 in
    // the paging test.
    int Count;
  } const shipped[] = {{"GetZEN_LifeCycleDefinitions", 1}, {"GetZEN_RevisionNamingSchemes", 1},
                       {"GetZEN_Languages", 1},           {"GetZEN_ContentTypes", 5},
                       {"GetZEN_FolderTypes", 3},         {"GetZEN_LifeCycleStates", 2}};
  for (const auto& s : shipped) {
    // The empty object carries no filter, so the whole stored set is counted.
    std::unique_ptr<TJSONObject> got = Answer(server.Json(s.Method, "{}"));
    EXPECT_TRUE(Succeeded(*got)) << s.Method;
    EXPECT_EQ(Records(*got).Count(), s.Count) << s.Method;
  }

  // JSON: a folder, an item with its revision, reads, an update, the deletes.
  std::unique_ptr<TJSONObject> added = Answer(server.Json(
      "AddZEN_Folders", std::string("{\"Records\":[{\"HRID\":\"Boards\",\"FolderTypeGUID\":\"") + cGenericFolderType +
                            "\"}]}"));
  ASSERT_TRUE(Succeeded(*added)) << JSON::Stringify(*added);
  // The request named no GUID, so the one in the answer is the only handle on the new folder; the
  // item, the filters and the final delete use it.
  const std::string folder = FirstGUID(*added);
  // A text left out of the record is stored empty, not as the reader's nil marker.
  std::unique_ptr<TJSONObject> fresh =
      Answer(server.Json("GetZEN_Folders", "{\"Filter\":\"GUID = " + Quoted(folder) + "\"}"));
  // Stops here unless exactly one record came back, since the next check reads record 0.
  ASSERT_EQ(Records(*fresh).Count(), 1);
  EXPECT_EQ(Field(Records(*fresh), 0, "Description"), "");
  // The item and its first revision go in with one call, the revision nested in the item's record
  // without an ItemGUID. The lookup by ItemGUID below shows that the two were linked.
  std::unique_ptr<TJSONObject> item = Answer(server.Json(
      "AddZEN_Items", "{\"Records\":[{\"HRID\":\"R100\",\"FolderGUID\":\"" + folder +
                          "\",\"ContentTypeGUID\":\"CB3C11C4-E317-11DF-B822-12313F0024A2\","
                          "\"LifeCycleDefinitionGUID\":\"5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01\","
                          "\"RevisionNamingSchemeGUID\":\"5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11\","
                          "\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"],"
                          "\"Description\":\"first\"}]}]}"));
  ASSERT_TRUE(Succeeded(*item)) << JSON::Stringify(*item);
  const std::string itemGUID = FirstGUID(*item);

  std::unique_ptr<TJSONObject> items =
      Answer(server.Json("GetZEN_Items", "{\"Filter\":\"FolderGUID = " + Quoted(folder) + "\"}"));
  ASSERT_EQ(Records(*items).Count(), 1) << JSON::Stringify(*items);
  EXPECT_EQ(Field(Records(*items), 0, "HRID"), "R100");
  std::unique_ptr<TJSONObject> revisions =
      Answer(server.Json("GetZEN_ItemRevisions", "{\"filter\":\"ItemGUID = " + Quoted(itemGUID) + "\"}"));
  ASSERT_EQ(Records(*revisions).Count(), 1) << JSON::Stringify(*revisions);
  // No HRID was sent for the revision. The expected one joins the item's HRID and the RevisionId:
  // "R100" and "1" give "R100-1".
  EXPECT_EQ(Field(Records(*revisions), 0, "HRID"), "R100-1");
  // A revision sent without "IsPayloadShared" keeps the class default: its payload is not shared.
  EXPECT_EQ(JSONObjectToBoolean(Records(*revisions).Child(0)->AsObject(), "IsPayloadShared"), 0);
  const std::string revision = Field(Records(*revisions), 0, "GUID");

  // The GUID picks the record. HRID and FolderTypeGUID repeat the stored values, so Description is
  // the one that changes, from empty to "Circuit boards".
  std::unique_ptr<TJSONObject> updated = Answer(server.Json(
      "UpdateZEN_Folders", "{\"Records\":[{\"GUID\":\"" + folder + "\",\"HRID\":\"Boards\",\"Description\":\"Circuit "
                           "boards\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"}]}"));
  EXPECT_TRUE(Succeeded(*updated)) << JSON::Stringify(*updated);
  std::unique_ptr<TJSONObject> folders =
      Answer(server.Json("GetZEN_Folders", "{\"Filter\":\"GUID = " + Quoted(folder) + "\"}"));
  ASSERT_EQ(Records(*folders).Count(), 1);
  EXPECT_EQ(Field(Records(*folders), 0, "Description"), "Circuit boards");

  // An item deleted with its revision.
  std::unique_ptr<TJSONObject> second = Answer(server.Json(
      "AddZEN_Items", "{\"Records\":[{\"HRID\":\"R101\",\"FolderGUID\":\"" + folder +
                          "\",\"ContentTypeGUID\":\"CB3C11C4-E317-11DF-B822-12313F0024A2\","
                          "\"LifeCycleDefinitionGUID\":\"5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B01\","
                          "\"RevisionNamingSchemeGUID\":\"5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B11\","
                          "\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]}"));
  ASSERT_TRUE(Succeeded(*second)) << JSON::Stringify(*second);
  const std::string secondGUID = FirstGUID(*second);
  std::unique_ptr<TJSONObject> deleted =
      Answer(server.Json("DeleteZEN_Items", "{\"GUIDList\":[\"" + secondGUID + "\"]}"));
  EXPECT_TRUE(Succeeded(*deleted)) << JSON::Stringify(*deleted);
  // The answer is a temporary that lives until the end of the full expression, long enough for
  // Count(). Steps that read an answer more than once keep it in a variable.
  EXPECT_EQ(
      Records(*Answer(server.Json("GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = " + Quoted(secondGUID) + "\"}")))
          .Count(),
      0);

  // The last revision takes its item with it; then the empty folder goes.
  EXPECT_TRUE(Succeeded(*Answer(server.Json("DeleteZEN_ItemRevisions", "{\"GUIDList\":[\"" + revision + "\"]}"))));
  // Looked up by the item's own GUID, although the call above named just the revision.
  EXPECT_EQ(Records(*Answer(server.Json("GetZEN_Items", "{\"Filter\":\"GUID = " + Quoted(itemGUID) + "\"}"))).Count(),
            0);
  EXPECT_TRUE(Succeeded(*Answer(server.Json("DeleteZEN_Folders", "{\"GUIDList\":[\"" + folder + "\"]}"))));
  EXPECT_EQ(Records(*Answer(server.Json("GetZEN_Folders", "{\"Filter\":\"GUID = " + Quoted(folder) + "\"}"))).Count(),
            0);

  // SOAP: the same round of a folder; the operation name in any case.
  const THttpAnswer soapAdd = server.Soap(SoapEnvelope(
      "AddZEN_Folders", std::string("<Records><item><HRID>Cables</HRID><FolderTypeGUID>") + cGenericFolderType +
                            "</FolderTypeGUID></item></Records>"));
  ASSERT_EQ(soapAdd.Status, 200) << soapAdd.Body;
  EXPECT_NE(soapAdd.Body.find("<AddZEN_FoldersResponse>"), std::string::npos) << soapAdd.Body;
  EXPECT_EQ(soapAdd.Body.find("<Records>"), std::string::npos) << "writes answer with their result only";
  // The search starts at the results, so a GUID element earlier in the body is not taken. Without
  // "<Results>" the offset is npos, the text comes back empty and the length check below stops the
  // test.
  const std::string soapFolder = ElementText(soapAdd.Body, "GUID", soapAdd.Body.find("<Results>"));
  // A GUID in text form has 32 hexadecimal digits and 4 hyphens.
  ASSERT_EQ(soapFolder.size(), 36u) << soapAdd.Body;
  const THttpAnswer soapGet =
      server.Soap(SoapEnvelope("getzen_folders", "<Filter>GUID = " + Quoted(soapFolder) + "</Filter>"));
  EXPECT_NE(soapGet.Body.find("<getzen_foldersResponse>"), std::string::npos) << soapGet.Body;
  // Checks the order of the elements, records before result. A missing "<Records>" fails too, as
  // npos is the largest value.
  EXPECT_LT(soapGet.Body.find("<Records>"), soapGet.Body.find("<MethodResult>")) << soapGet.Body;
  EXPECT_EQ(ElementText(soapGet.Body, "HRID"), "Cables") << soapGet.Body;
  EXPECT_EQ(soapGet.Body.find("xsi:type"), std::string::npos) << soapGet.Body;
  const THttpAnswer soapUpdate = server.Soap(SoapEnvelope(
      "UpdateZEN_Folders", "<Records><item><GUID>" + soapFolder + "</GUID><HRID>Cables</HRID><Description>Wires" +
                               "</Description><FolderTypeGUID>" + cGenericFolderType + "</FolderTypeGUID></item></Records>"));
  EXPECT_EQ(ElementText(soapUpdate.Body, "Success"), "true") << soapUpdate.Body;
  // In SOAP each GUID of the list sits in its own string element, where JSON sends a plain array.
  const THttpAnswer soapDelete =
      server.Soap(SoapEnvelope("DeleteZEN_Folders", "<GUIDList><string>" + soapFolder + "</string></GUIDList>"));
  EXPECT_EQ(ElementText(soapDelete.Body, "Success"), "true") << soapDelete.Body;

  // Operation names as clients spell them; the answer is named after the name as sent.
  for (const char* operation : {"GetZEN_Folders", "GetZEN_Folders_", "getzen_folders"}) {
    const THttpAnswer answer = server.Soap(SoapEnvelope(operation, "<Filter>HRID = 'Cables'</Filter>"));
    EXPECT_NE(answer.Body.find("<" + std::string(operation) + "Response>"), std::string::npos)
        << operation << answer.Body;
    // The Cables folder was deleted just above, so the filter matches nothing; an empty result
    // still counts as success.
    EXPECT_EQ(ElementText(answer.Body, "Success"), "true") << operation;
  }
  // Here the operation and its session handle carry a namespace prefix and the envelope has no
  // Header, unlike what SoapEnvelope() builds.
  const THttpAnswer prefixed = server.Soap(
      "<?xml version=\"1.0\"?><soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "xmlns:ns=\"urn:quarn:services\"><soap:Body><ns:GetZEN_Languages><ns:SessionHandle>local</ns:SessionHandle>"
      "</ns:GetZEN_Languages></soap:Body></soap:Envelope>");
  EXPECT_NE(prefixed.Body.find("<HRID>English</HRID>"), std::string::npos) << prefixed.Body;

  // JSON members without regard to case, the first of two counting; a session handle never
  // reaches the log.
  const std::string session = "5E55104E-CAFE-4000-8000-00000000F00D";
  // The two filters select different types, so the answer shows which one counted: Symbol for the
  // first, Component for the second.
  std::unique_ptr<TJSONObject> firstWins = Answer(server.Json(
      "GetZEN_ContentTypes", "{\"FILTER\":\"HRID = 'Symbol'\",\"Filter\":\"HRID = 'Component'\",\"sessionhandle\":\"" +
                                 session + "\"}"));
  ASSERT_EQ(Records(*firstWins).Count(), 1) << JSON::Stringify(*firstWins);
  EXPECT_EQ(Field(Records(*firstWins), 0, "HRID"), "Symbol");
  EXPECT_EQ(server.AppLogs().find(session), std::string::npos);

  // Malformed lists fail the call before the method runs, and add nothing.
  for (const std::string& body :
       {std::string("{\"Options\":null}"),
        std::string("{\"Records\":[{\"HRID\":\"Odd1\",\"FolderTypeGUID\":\"") + cGenericFolderType +
            "\"},{\"HRID\":\"Odd2\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"},3]}"}) {
    // In the second body two well-formed records come before the stray 3. A method that stored
    // records while still reading the list would leave Odd1 and Odd2 behind, which the query after
    // the loop would find.
    const THttpAnswer refused = server.Json("AddZEN_Folders", body);
    EXPECT_EQ(refused.Header("ErrorCode"), "-1") << body << "\n" << refused.Head;
    std::unique_ptr<TJSONObject> error = JSON::Parse(refused.Body);
    // Parse must have given an object before the next line dereferences it.
    ASSERT_NE(error, nullptr) << refused.Body;
    EXPECT_EQ(JSONObjectToString(*error, "__jsonerror__"), "Invalid class typecast");
  }
  EXPECT_EQ(
      Records(*Answer(server.Json("GetZEN_Folders", "{\"Filter\":\"HRID IN ('Odd1', 'Odd2')\"}"))).Count(), 0);

  // The product's own endpoints come before the framework's request kinds, whatever the
  // case of their names, and private files are refused in every spelling: none of these
  // reaches the JSON web method its URL names.
  struct {
    // "/quarn/Priv" is served although it begins like the private folder, so a shared beginning is
    // not enough for a refusal. "%50" is the URL escape for "P", which makes that path another
    // spelling of "/quarn/Private/x".
    const char* Path;
    bool Served;
  } const routes[] = {
      {"/quarn/Priv", true},
      {"/quarn/lookup/getitembyparam2", false},
      {"/quarn/x/ReleaseItemRevision", false},
      {"/quarn/x/uploadimage", false},
      {"/quarn/x/ExecuteScriptAsync", false},
      {"/quarn/x/DownloadRevision", false},
      {"/quarn/x/CHECKREVISION", false},
      {"/quarn/%50rivate/x", false},
      {"/quarn//Private/x", false},
      {"/quarn/private/x", false},
  };
  for (const auto& route : routes) {
    // The query string and body are the same for each route, so the path alone decides the
    // outcome.
    const THttpAnswer answer = test_support::RequestLoopback(
        server.Port, "POST", std::string(route.Path) + "?cls=json&jsonmethod=GetZEN_Languages", "application/json", "{}");
    // A "MethodResult" member in the body is the sign that the web method ran; its presence must
    // equal Served.
    EXPECT_EQ(answer.Body.find("\"MethodResult\"") != std::string::npos, route.Served)
        << route.Path << "\n" << answer.Head << "\n" << answer.Body.substr(0, 300);
  }

  // A second start finds the store initialised.
  server.Stop();
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  // Counted over both starts: the first wrote the line, and a second initialisation would make it
  // 2.
  EXPECT_EQ(Count(server.AppLogs(), "---- Autoinitializing quarn..."), 1) << server.Diagnostics();
  // Still 5: the restart neither lost the shipped types nor loaded them again.
  EXPECT_EQ(Records(*Answer(server.Json("GetZEN_ContentTypes", "{}"))).Count(), 5);
}

TEST_F(QuarnApacheTest, WithoutTheObjectsFileTheStartFailsUntilTheFileIsBack) {
  TLaunchedServer& server = Server();
  const std::string script = server.Root + "/_QuarnResources/Private/Init/PreconfiguredObjects.xml";
  const std::string kept = server.Folder + "/PreconfiguredObjects.xml";
  // This form of rename throws on failure, which ends the test, and it cannot move a file between
  // file systems; Root and Folder have to share one.
  fs::rename(script, kept);
  EXPECT_FALSE(server.Start()) << "started without its preconfigured objects";
  EXPECT_EQ(Count(server.AppLogs(), "---- Failed to initialize quarn. Initial objects script missing."), 1)
      << server.Diagnostics();
  // The flag must stay out of the settings after a failed start, so that the next start
  // initialises the store.
  EXPECT_EQ(server.Settings().find("Initialized=1"), std::string::npos) << server.Settings();
  server.Stop();

  fs::rename(kept, script);
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  // One success in the whole log, from the second start.
  EXPECT_EQ(Count(server.AppLogs(), "---- Successfully initialized quarn."), 1) << server.Diagnostics();
  EXPECT_NE(server.Settings().find("Initialized=1"), std::string::npos);
  EXPECT_EQ(Records(*Answer(server.Json("GetZEN_FolderTypes", "{}"))).Count(), 3);
}


TEST_F(QuarnApacheTest, AForeignSoapClientFromTheWsdlRoundTripsAFolderAndPages) {
  std::string probe;
  // The exit code is 0 only when the interpreter runs and finds the module; otherwise its output
  // goes into the message.
  QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zeep'", probe) == 0)
      << "python3-zeep is not installed (bash scripts/setup): " << probe;
  TLaunchedServer& server = Server();
  ASSERT_TRUE(server.Start()) << server.Diagnostics();
  // 1001 more content types: with the five shipped ones, two full pages and a third.
  std::string records;
  // The comma goes before each record but the first, so the array has none at its end. Changing
  // 1001 also means changing the 1006 in the client's argument and in the expected output.
  for (int i = 0; i < 1001; ++i)
    records += std::string(i ? "," : "") + "{\"HRID\":\"Type " + std::to_string(i) + "\"}";
  std::unique_ptr<TJSONObject> added = Answer(server.Json("AddZEN_ContentTypes", "{\"Records\":[" + records + "]}"));
  // The text is cut because the answer covers 1001 records.
  ASSERT_TRUE(Succeeded(*added)) << JSON::Stringify(*added).substr(0, 2000);

  std::string output;
  // The URL stands in single quotes because the command passes through a shell, where a bare "?"
  // is a wildcard.
  const int status = RunCommand(std::string("/usr/bin/python3 ") + QUARN_SOURCE_ROOT + "/tests/soap/object_methods_client.py "
                                "'http://127.0.0.1:" + std::to_string(server.Port) + "/quarn/?cls=soap' 1006",
                                output);
  EXPECT_EQ(status, 0) << output << "\n" << server.Diagnostics();
  // Checked beside the exit status, so that a client which ends without error but has not counted
  // the types and pages still fails.
  EXPECT_NE(output.find("ok: 1006 content types in 3 pages"), std::string::npos) << output;
}

}  // namespace
}  // namespace quarn
