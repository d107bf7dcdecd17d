// The product's search index through the stand-alone launcher, a real Apache and mod_quarn,
// with the fake search service (tests/peers/search_peer.py) on loopback: the index made and
// filled at start in packs of 500 while the readiness probe answers 0, then 1; documents of
// changed objects with their folder path, parameters and newest-revision flag; a web server
// killed in the middle of the filling builds the index again when it comes back; the searches
// in SOAP and JSON; the faults the index must survive; under "IDSClient", hits the caller
// may not read left out of the answer.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/SystemExt.h"
#include "base/SystemSoap.h"
#include "base/SystemXML.h"
#include "base/pvx_json.h"
#include "server/SystemInternet.h"
#include "tests/support/BuildPaths.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/SearchPeer.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"
#include "tests/support/ShippedObjects.h"

namespace quarn {
namespace {

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::MethodResult;
using test_support::Succeeded;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using test_support::TSearchCall;
using test_support::TSearchPeer;
using test_support::WriteFile;

using namespace test_support::shipped;
constexpr const char* cIndexName = "Quarnv1";
constexpr const char* cFacet = "DD420E8DDD8B445E911A0601BB2B6D53";
constexpr const char* cNoFacet = "C623975962814A5FAAD7FA1CD85DA0DB";

// Asks ACheck every 200 ms until it holds or ASeconds have passed.
bool WaitFor(const std::function<bool()>& ACheck, int ASeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ACheck()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return ACheck();
}

std::string SoapEnvelope(const std::string& AOperation) {
  return "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n"
         "<soap:Envelope xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Header>"
         "<APIVersion>2.0</APIVersion></soap:Header><soap:Body>" +
         AOperation + "</soap:Body></soap:Envelope>";
}

// The strings of a JSON list member.
std::vector<std::string> Strings(const TJSONObject& AObject, const char* AName) {
  std::vector<std::string> out;
  const TJSONValue* v = AObject.Field(AName);
  if (!v || v->Kind() != TJSONKind::jsList) return out;
  for (const auto& item : v->AsList().Items())
    if (item->Kind() == TJSONKind::jsString) out.push_back(static_cast<const TJSONString*>(item.get())->Value);
  return out;
}

bool Contains(const std::vector<std::string>& AList, const std::string& AText) {
  return std::find(AList.begin(), AList.end(), AText) != AList.end();
}

class SearchApacheTest : public test_support::TFreshServerTest {
 protected:
  SearchApacheTest() : TFreshServerTest(false) {}

  void RequireParts() override {
    InstallCurlHttpPost();
    std::string error;
    QUARN_REQUIRE_REAL_PART(peer_.Start(error)) << "the search peer did not start: " << error;
    ASSERT_TRUE(peer_.ResetCalls());
  }

  // The first start writes the settings; the search service is named for the next.
  void ConfigureSearchService() {
    ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
    Server().Stop();
    NameSearchService();
  }

  // Names the search service in the settings of a stopped server.
  void NameSearchService() {
    std::string settings = Server().Settings();
    const std::string line = "SearchServiceURL=" + peer_.ServiceURL() + "\n";
    const size_t section = settings.find("[Services]\n");
    if (section == std::string::npos)
      settings += "\n[Services]\n" + line;
    else
      settings.insert(section + std::string_view("[Services]\n").size(), line);
    WriteFile(Server().Folder + "/LocalQuarn.ini", settings);
  }

  std::string SignIn() {
    std::unique_ptr<TJSONObject> login = Answer(Server().Json("ISQuarnLogin", R"({"APIVersion":"2.0"})"));
    const TJSONValue* account = login->Field("UserAccount");
    if (!account || account->Kind() != TJSONKind::jsObject) return {};
    return JSONObjectToString(account->AsObject(), "SessionID");
  }

  std::string Ready() const { return Server().Json("IsSearchIndexReady", "{}").Body; }

  std::vector<TSearchCall> Calls() const {
    std::string error;
    std::vector<TSearchCall> calls = peer_.SearchCalls(error);
    EXPECT_EQ(error, "");
    return calls;
  }

  int CallsOf(const std::string& AOperation) const {
    int n = 0;
    for (const TSearchCall& c : Calls()) n += c.Operation == AOperation;
    return n;
  }

  // The documents of the index on the peer, by key.
  std::map<std::string, std::map<std::string, std::string>> Documents() const {
    return peer_.Documents(cIndexName, std::string("Id") + cNoFacet);
  }

  // The peer's documents and calls, for failure messages.
  std::string PeerState() const {
    std::string text;
    for (const auto& [key, fields] : Documents()) {
      text += key + ":";
      for (const auto& [n, v] : fields) text += " " + n + "=" + v;
      text += "\n";
    }
    for (const TSearchCall& c : Calls()) text += c.Operation + " ";
    return text;
  }

  std::string Add(const std::string& AMethod, const std::string& ARecords, const std::string& ASession) {
    std::unique_ptr<TJSONObject> added =
        Answer(Server().Json(AMethod, "{\"Records\":[" + ARecords + "],\"SessionHandle\":\"" + ASession + "\"}"));
    EXPECT_TRUE(Succeeded(*added)) << AMethod << ": " << JSON::Stringify(*added);
    return test_support::FirstGUID(*added);
  }

  mutable TSearchPeer peer_;
};

TEST_F(SearchApacheTest, TheIndexIsBuiltInPacksAndReadyOnlyOnceItExists) {
  // A store with 600 folders before the search service is named.
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  const std::string session = SignIn();
  ASSERT_EQ(session.size(), 36u);
  std::string records;
  for (int i = 0; i < 600; ++i)
    records += std::string(i ? "," : "") + "{\"HRID\":\"F" + std::to_string(i) + "\",\"FolderTypeGUID\":\"" +
               cGenericFolderType + "\"}";
  Add("AddZEN_Folders", records, session);
  // Without a search service there is no index: the searches say so, the probe answers 0.
  std::unique_ptr<TJSONObject> uninitialized = Answer(Server().Json(
      "ZEN_SearchQuarn", "{\"Query\":\"F1\",\"SessionHandle\":\"" + session + "\"}"));
  EXPECT_EQ(JSONObjectToString(MethodResult(*uninitialized), "Message"), "Search engine is uninitialized");
  EXPECT_EQ(Ready(), "{\"Result\":0}");
  EXPECT_NE(Server().AppLogs().find("No search service is configured"), std::string::npos);
  Server().Stop();
  std::string settings = Server().Settings();
  settings += "\n[Services]\nSearchServiceURL=" + peer_.ServiceURL() + "\n";
  WriteFile(Server().Folder + "/LocalQuarn.ini", settings);

  // The index is held in creation: not ready.
  std::string error;
  ASSERT_TRUE(peer_.Script("AddIndex", "hold", 1, "", error)) << error;
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  ASSERT_TRUE(WaitFor([&] { return CallsOf("AddIndex") > 0; }, 60))
      << Server().Diagnostics();
  EXPECT_EQ(Ready(), "{\"Result\":0}");
  const THttpAnswer soap = Server().Soap(SoapEnvelope("<q:IsSearchIndexReady xmlns:q=\"urn:quarn:services\"/>"));
  EXPECT_NE(soap.Body.find(">false</Result>"), std::string::npos) << soap.Body;
  ASSERT_TRUE(peer_.Post("/release", "{\"operation\":\"AddIndex\"}", error)) << error;
  ASSERT_TRUE(WaitFor([&] { return Ready() == "{\"Result\":1}"; }, 60)) << Server().Diagnostics();

  // What the service got: IndexExists, AddIndex ("Quarn", 9 fields, the key first), then the
  // documents 500 at a time.
  const std::vector<TSearchCall> calls = Calls();
  std::vector<std::string> operations;
  std::vector<int> packs;
  for (const TSearchCall& c : calls) {
    if (c.Operation == "AddDocuments") packs.push_back(c.Documents);
    if (operations.empty() || operations.back() != c.Operation) operations.push_back(c.Operation);
  }
  ASSERT_GE(operations.size(), 3u);
  EXPECT_EQ(operations[0], "IndexExists");
  EXPECT_EQ(operations[1], "AddIndex");
  EXPECT_EQ(operations[2], "AddDocuments");
  ASSERT_EQ(packs.size(), 2u);
  EXPECT_EQ(packs[0], 500);
  EXPECT_GE(packs[1], 100);
  std::unique_ptr<TJSONValue> indexes = peer_.Get("/indexes", error);
  ASSERT_TRUE(indexes && indexes->Kind() == TJSONKind::jsObject) << error;
  const TJSONValue* index = indexes->AsObject().Field(cIndexName);
  ASSERT_TRUE(index && index->Kind() == TJSONKind::jsObject) << JSON::Stringify(*indexes);
  EXPECT_EQ(JSONObjectToString(index->AsObject(), "app_types"), "Quarn");
  const TJSONList& fields = index->AsObject().Field("fields")->AsList();
  ASSERT_EQ(fields.Count(), 9);
  EXPECT_EQ(static_cast<const TJSONString*>(fields.Child(0)->AsList().Child(0))->Value, std::string("Id") + cNoFacet);
  EXPECT_EQ(fields.Child(0)->AsList().Child(1)->Kind(), TJSONKind::jsBoolean);
  EXPECT_TRUE(static_cast<const TJSONBoolean*>(fields.Child(0)->AsList().Child(1))->Value);
  EXPECT_EQ(Documents().size(), static_cast<size_t>(packs[0] + packs[1]));
}

TEST_F(SearchApacheTest, AServerKilledInTheMiddleOfTheIndexingBuildsTheIndexAgainWhenItComesBack) {
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  const std::string session = SignIn();
  ASSERT_EQ(session.size(), 36u);
  std::string records;
  for (int i = 0; i < 600; ++i)
    records += std::string(i ? "," : "") + "{\"HRID\":\"K" + std::to_string(i) + "\",\"FolderTypeGUID\":\"" +
               cGenericFolderType + "\"}";
  Add("AddZEN_Folders", records, session);
  Server().Stop();
  NameSearchService();
  auto marked = [&] {
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(Server().Folder, ec))
      if (e.path().filename() == std::string("SearchIndex.") + cIndexName + ".complete") return true;
    return false;
  };

  // The first pack is held at the service: the index exists, its filling is under way.
  std::string error;
  ASSERT_TRUE(peer_.Script("AddDocuments", "hold", 1, "", error)) << error;
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  ASSERT_TRUE(WaitFor([&] { return CallsOf("AddDocuments") > 0; }, 60)) << Server().Diagnostics();
  EXPECT_EQ(Ready(), "{\"Result\":0}");
  EXPECT_FALSE(marked());
  const pid_t child = test_support::ApacheChild(Server().Launcher);
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(child, SIGKILL), 0);

  // The web server's new child finds the index without its completion marker: it is deleted
  // and built again, whole.
  ASSERT_TRUE(WaitFor([&] { return Ready() == "{\"Result\":1}"; }, 120)) << PeerState() << Server().Diagnostics();
  EXPECT_EQ(CallsOf("DeleteIndex"), 1);
  EXPECT_EQ(CallsOf("AddIndex"), 2);
  int sent = 0;
  bool rebuilt = false;
  for (const TSearchCall& c : Calls()) {
    rebuilt = rebuilt || c.Operation == "DeleteIndex";
    if (rebuilt && c.Operation == "AddDocuments") sent += c.Documents;
  }
  EXPECT_GE(sent, 600);
  EXPECT_EQ(Documents().size(), static_cast<size_t>(sent));
  EXPECT_TRUE(marked());
  EXPECT_TRUE(peer_.Post("/release", "{\"operation\":\"AddDocuments\"}", error)) << error;
}

TEST_F(SearchApacheTest, ChangedObjectsAreIndexedAndFound) {
  ConfigureSearchService();
  ASSERT_TRUE(Server().Start()) << Server().Diagnostics();
  ASSERT_TRUE(WaitFor([&] { return Ready() == "{\"Result\":1}"; }, 60)) << Server().Diagnostics();
  const std::string session = SignIn();
  ASSERT_EQ(session.size(), 36u);

  // Root\Sub\, an item in Sub; its second revision carries "Part No." = "X-1".
  const std::string root = Add("AddZEN_Folders",
                               std::string("{\"HRID\":\"Root\",\"FolderTypeGUID\":\"") + cGenericFolderType + "\"}",
                               session);
  const std::string sub = Add("AddZEN_Folders",
                              std::string("{\"HRID\":\"Sub\",\"FolderTypeGUID\":\"") + cGenericFolderType +
                                  "\",\"ParentFolderGUID\":\"" + root + "\"}",
                              session);
  const std::string item =
      Add("AddZEN_Items",
          "{\"HRID\":\"PART\",\"FolderGUID\":\"" + sub + "\",\"ContentTypeGUID\":\"" + cComponentType +
              "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
              "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"],\"Description\":\"first\"}]}",
          session);
  ASSERT_FALSE(item.empty());
  std::unique_ptr<TJSONObject> revisions = Answer(Server().Json(
      "GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + item + "'\",\"SessionHandle\":\"" + session + "\"}"));
  ASSERT_EQ(test_support::Records(*revisions).Count(), 1) << JSON::Stringify(*revisions);
  const std::string initial = test_support::Field(test_support::Records(*revisions), 0, "GUID");
  const std::string first = Add("AddZEN_ItemRevisions",
                                "{\"ItemGUID\":\"" + item + "\",\"RevisionId\":\"2\",\"RevisionIdLevels\":[\"2\"],"
                                "\"RevisionParameters\":[{\"HRID\":\"Part No.\",\"ParameterValue\":\"X-1\"}]}",
                                session);
  ASSERT_FALSE(first.empty());

  const std::string paramField = std::string("Part_20No_2E") + cFacet;
  const std::string latestField = std::string("LatestRevision") + cFacet;
  std::map<std::string, std::string> doc;
  ASSERT_TRUE(WaitFor(
      [&] {
        auto docs = Documents();
        doc = docs["R_" + first];
        return doc.count(paramField) > 0 && docs["R_" + initial][latestField] == "0";
      },
      60))
      << PeerState() << Server().Diagnostics();
  EXPECT_EQ(doc[paramField], "X-1");
  EXPECT_EQ(doc[std::string("FolderFullPath") + cNoFacet], "Root\\Sub\\");
  EXPECT_EQ(doc[std::string("Cat") + cFacet], "Sub");
  EXPECT_EQ(doc[std::string("ItemHRID") + cFacet], "PART");
  EXPECT_EQ(doc[latestField], "1");
  EXPECT_EQ(Documents()["F_" + sub][std::string("FolderFullPath") + cNoFacet], "Root\\Sub\\");

  // The searches. JSON: found with its parameter lines.
  const std::string scope =
      "\"SearchScope\":{\"Folders\":0,\"Items\":0,\"ItemRevisions\":1,\"GroupAware\":1,\"MaxOccurrences\":10}";
  std::unique_ptr<TJSONObject> found = Answer(Server().Json(
      "ZEN_SearchQuarn", "{\"Query\":\"X-1\"," + scope + ",\"SessionHandle\":\"" + session + "\"}"));
  ASSERT_TRUE(Succeeded(*found)) << JSON::Stringify(*found);
  const TJSONValue* items = MethodResult(*found).Field("SearchItems");
  ASSERT_TRUE(items && items->Kind() == TJSONKind::jsList) << JSON::Stringify(*found);
  bool sawRevision = false;
  for (const auto& entry : items->AsList().Items()) {
    const TJSONObject& o = entry->AsObject();
    if (JSONObjectToString(o, "GUID") != first) continue;
    sawRevision = true;
    EXPECT_EQ(JSONObjectToString(o, "ObjectClass"), "ItemRevision");
    const std::vector<std::string> lines = Strings(o, "Parameters");
    EXPECT_TRUE(Contains(lines, "RP_COUNT=1")) << JSON::Stringify(o);
    EXPECT_TRUE(Contains(lines, "RP_0=Part_20No_2E:X-1")) << JSON::Stringify(o);
  }
  EXPECT_TRUE(sawRevision) << JSON::Stringify(*found);

  // A scope that leaves GroupAware out: in JSON the absent flag counts as set, so the hit
  // carries its parameter lines; in SOAP it keeps its initial value (not set), so no lines.
  std::unique_ptr<TJSONObject> partial = Answer(Server().Json(
      "ZEN_SearchQuarn", "{\"Query\":\"X-1\",\"SearchScope\":{\"Folders\":0,\"Items\":0,\"MaxOccurrences\":10},"
                         "\"SessionHandle\":\"" + session + "\"}"));
  ASSERT_TRUE(Succeeded(*partial)) << JSON::Stringify(*partial);
  EXPECT_NE(JSON::Stringify(*partial).find("RP_COUNT=1"), std::string::npos) << JSON::Stringify(*partial);
  const THttpAnswer partialSoap = Server().Soap(SoapEnvelope(
      "<q:ZEN_SearchQuarn xmlns:q=\"urn:quarn:services\"><Query>X-1</Query><SearchScope><Folders>false</Folders>"
      "<Items>false</Items><MaxOccurrences>10</MaxOccurrences></SearchScope><SessionHandle>" +
      session + "</SessionHandle></q:ZEN_SearchQuarn>"));
  EXPECT_NE(partialSoap.Body.find(first), std::string::npos) << partialSoap.Body;
  EXPECT_EQ(partialSoap.Body.find("RP_COUNT="), std::string::npos) << partialSoap.Body;

  // SOAP: the same search.
  const THttpAnswer soap = Server().Soap(SoapEnvelope(
      "<q:ZEN_SearchQuarn xmlns:q=\"urn:quarn:services\"><Query>X-1</Query><SearchScope><Folders>false</Folders>"
      "<Items>false</Items><ItemRevisions>true</ItemRevisions><MaxOccurrences>10</MaxOccurrences>"
      "<GroupAware>true</GroupAware></SearchScope><SessionHandle>" +
      session + "</SessionHandle></q:ZEN_SearchQuarn>"));
  EXPECT_NE(soap.Body.find("RP_COUNT=1"), std::string::npos) << soap.Body;
  EXPECT_NE(soap.Body.find("RP_0=Part_20No_2E:X-1"), std::string::npos) << soap.Body;

  // Refusals: a scope of no kind; suggestions.
  std::unique_ptr<TJSONObject> none = Answer(Server().Json(
      "ZEN_SearchQuarn", "{\"Query\":\"X-1\",\"SearchScope\":{\"Folders\":0,\"Items\":0,\"ItemRevisions\":0},"
                         "\"SessionHandle\":\"" + session + "\"}"));
  EXPECT_FALSE(Succeeded(*none));
  EXPECT_EQ(JSONObjectToString(MethodResult(*none), "Message"), "Invalid search scope");
  std::unique_ptr<TJSONObject> suggested = Answer(
      Server().Json("ZEN_GetSearchSuggestions", "{\"Query\":\"X\",\"SessionHandle\":\"" + session + "\"}"));
  EXPECT_FALSE(Succeeded(*suggested));
  EXPECT_EQ(JSONObjectToString(MethodResult(*suggested), "Message"), "No results found");
  std::unique_ptr<TJSONObject> nothing = Answer(Server().Json(
      "ZEN_SearchQuarn", "{\"Query\":\"nowhere-at-all\"," + scope + ",\"SessionHandle\":\"" + session + "\"}"));
  EXPECT_EQ(JSONObjectToString(MethodResult(*nothing), "Message"), "No results found");

  // The parameter names the index knows ("*"), in SOAP "ParametersResult" first.
  std::unique_ptr<TJSONObject> names = Answer(Server().Json(
      "GetZEN_ParametersMetadata", "{\"Filter\":\"*\",\"SessionHandle\":\"" + session + "\"}"));
  EXPECT_EQ(JSONObjectToString(MethodResult(*names), "Message"), "OK") << JSON::Stringify(*names);
  EXPECT_NE(JSON::Stringify(*names).find("\"ParameterHRID\":\"" + paramField + "\""), std::string::npos)
      << JSON::Stringify(*names);
  const THttpAnswer namesSoap = Server().Soap(SoapEnvelope(
      "<q:GetZEN_ParametersMetadata xmlns:q=\"urn:quarn:services\"><Filter>*</Filter><SessionHandle>" + session +
      "</SessionHandle></q:GetZEN_ParametersMetadata>"));
  const size_t parametersAt = namesSoap.Body.find("<ParametersResult");
  ASSERT_NE(parametersAt, std::string::npos) << namesSoap.Body;
  EXPECT_LT(parametersAt, namesSoap.Body.find("<MethodResult")) << namesSoap.Body;

  // The raw search by a typed condition (SOAP); in JSON a condition names no class and
  // cannot be converted.
  const THttpAnswer raw = Server().Soap(SoapEnvelope(
      "<q:ZEN_RawSearchQuarn xmlns:q=\"urn:quarn:services\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
      "<SearchParams><Condition xsi:type=\"ZEN_SearchConditionStrictQuery\"><Term><Field>" + paramField +
      "</Field><Value>X-1</Value></Term></Condition><PageSize>10</PageSize></SearchParams><SessionHandle>" + session +
      "</SessionHandle></q:ZEN_RawSearchQuarn>"));
  EXPECT_NE(raw.Body.find(first), std::string::npos) << raw.Body;
  // Parameter lines always; the parameters themselves only with the caller's options.
  EXPECT_NE(raw.Body.find("RP_COUNT="), std::string::npos) << raw.Body;
  EXPECT_NE(raw.Body.find("<TotalHits>1</TotalHits>"), std::string::npos) << raw.Body;
  std::unique_ptr<TJSONObject> rawJson = Answer(Server().Json(
      "ZEN_RawSearchQuarn", "{\"SearchParams\":{\"Condition\":{\"Term\":{\"Field\":\"x\",\"Value\":\"y\"}}},"
                            "\"SessionHandle\":\"" + session + "\"}"));
  EXPECT_FALSE(Succeeded(*rawJson));
  EXPECT_EQ(JSONObjectToString(MethodResult(*rawJson), "Message"), "Server error.") << JSON::Stringify(*rawJson);

  // An error the service reports inside its answer becomes the pseudo folder "Exception".
  std::string error;
  ASSERT_TRUE(peer_.Script("QueryEx", "exception", 1, "the index is broken", error)) << error;
  std::unique_ptr<TJSONObject> broken = Answer(Server().Json(
      "ZEN_SearchQuarn", "{\"Query\":\"X-1\",\"SearchScope\":{\"GroupAware\":1,\"MaxOccurrences\":10},"
                         "\"SessionHandle\":\"" + session + "\"}"));
  EXPECT_NE(JSON::Stringify(*broken).find("\"HRID\":\"the index is broken\""), std::string::npos)
      << JSON::Stringify(*broken);

  // A newer revision: the one with the parameter is sent again with "0".
  const std::string second = Add("AddZEN_ItemRevisions",
                                 "{\"ItemGUID\":\"" + item + "\",\"RevisionId\":\"3\",\"RevisionIdLevels\":[\"3\"]}",
                                 session);
  ASSERT_FALSE(second.empty());
  ASSERT_TRUE(WaitFor(
      [&] {
        auto docs = Documents();
        return docs["R_" + first][latestField] == "0" && docs["R_" + second][latestField] == "1";
      },
      60))
      << Server().Diagnostics();
}

// Under the access control "IDSClient", with the fake identity and security services: the
// service finds every matching document, but a caller is answered only what the caller may
// read.
class SearchAccessApacheTest : public test_support::TServicesPeerTest {
 protected:
  static constexpr const char* cOrg = "0C0C0000-0000-4000-8000-0000000000A1";
  static constexpr const char* cUserA = "0C0C0000-0000-4000-8000-0000000000B1";
  static constexpr const char* cUserB = "0C0C0000-0000-4000-8000-0000000000B2";
  static constexpr const char* cPublicTrustee = "044927FF-D489-11E1-A429-385E32E0CE67";

  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(fs::exists(QUARN_SERVER_PROGRAM) && fs::exists(QUARN_SERVER_MODULE))
        << "the launcher or mod_quarn is not built";
    QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
        << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
    TServicesPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!sharedServer_) {
      // The suite's first test starts the search peer and the server; a start that failed is
      // tried again by the next test.
      std::string error;
      searchPeer_ = new TSearchPeer();
      if (!searchPeer_->Start(error)) {
        EndSuiteServer();
        QUARN_REQUIRE_REAL_PART(false) << "the search peer did not start: " << error;
      }
      ASSERT_TRUE(searchPeer_->ResetCalls());
      sharedServer_ = new TLaunchedServer();
      search_ = searchPeer_;
      server_ = sharedServer_;
      StartSuiteServer();
      if (HasFatalFailure()) {
        EndSuiteServer();
        return;
      }
    }
    // The peer keeps its indexes and the calls of earlier tests (a reset would forget the
    // index the server made): a test counts calls from what it found.
    search_ = searchPeer_;
    server_ = sharedServer_;

    Seed("/identity/account", std::string("{\"AccountId\":\"") + cOrg +
                                  "\",\"AccountName\":\"Acme\",\"Parameters\":{\"IsActive\":\"True\"}}");
    SeedUser(cUserA, "ann", "Ann Archer");
    SeedUser(cUserB, "bob", "Bob Baker");
    SessionA = Seed("/identity/session", std::string("{\"user\":\"") + cUserA + "\"}", "session");
    SessionB = Seed("/identity/session", std::string("{\"user\":\"") + cUserB + "\"}", "session");
    ASSERT_FALSE(SessionA.empty() || SessionB.empty());
  }

  static void TearDownTestSuite() {
    EndSuiteServer();
    TServicesPeerTest::TearDownTestSuite();
  }
  static void EndSuiteServer() {
    delete sharedServer_;
    sharedServer_ = nullptr;
    delete searchPeer_;
    searchPeer_ = nullptr;
    definitionsShared_ = false;
  }
  // Started under "IDSClient" (which writes the section [Services]), then again with the
  // search service named in that section.
  void StartSuiteServer() {
    ASSERT_TRUE(server_->StartWithIdentityServices(Peer().IdentityURL(), Peer().SecurityURL()))
        << server_->Diagnostics();
    server_->Stop();
    std::string settings = server_->Settings();
    const size_t section = settings.find("[Services]\n");
    ASSERT_NE(section, std::string::npos) << settings;
    settings.insert(section + std::string_view("[Services]\n").size(),
                    "SearchServiceURL=" + search_->ServiceURL() + "\n");
    WriteFile(server_->Folder + "/LocalQuarn.ini", settings);
    ASSERT_TRUE(server_->Start()) << server_->Diagnostics();
  }

  static void SeedUser(const std::string& AUserId, const std::string& AName, const std::string& AFullName) {
    Seed("/identity/user", "{\"UserId\":\"" + AUserId + "\",\"UserName\":\"" + AName +
                               "\",\"Password\":\"pw\",\"AccountId\":\"" + cOrg + "\",\"FullName\":\"" + AFullName +
                               "\",\"Organisation\":\"Acme\",\"Parameters\":{\"IsActive\":\"True\"}}");
  }

  std::string Add(const std::string& AMethod, const std::string& ARecords, const std::string& ASession) {
    std::unique_ptr<TJSONObject> added =
        Answer(server_->Json(AMethod, "{\"Records\":[" + ARecords + "],\"SessionHandle\":\"" + ASession + "\"}"));
    EXPECT_TRUE(Succeeded(*added)) << AMethod << ": " << JSON::Stringify(*added);
    return test_support::FirstGUID(*added);
  }

  int SearchCallsOf(const std::string& AOperation) {
    std::string error;
    int n = 0;
    for (const TSearchCall& c : search_->SearchCalls(error)) n += c.Operation == AOperation;
    EXPECT_EQ(error, "");
    return n;
  }


  // The fields of the peer's document of the key (none while it has no such document).
  std::map<std::string, std::string> Document(const std::string& AKey) {
    return search_->Document(cIndexName, std::string("Id") + cNoFacet, AKey);
  }

  // The GUIDs of the search's hits and its message, for the session.
  std::pair<std::vector<std::string>, std::string> Search(const std::string& AQuery, const std::string& ASession) {
    std::unique_ptr<TJSONObject> found = Answer(server_->Json(
        "ZEN_SearchQuarn", "{\"Query\":\"" + AQuery +
                               "\",\"SearchScope\":{\"Folders\":0,\"Items\":1,\"ItemRevisions\":1,\"GroupAware\":0,"
                               "\"MaxOccurrences\":10},\"SessionHandle\":\"" + ASession + "\"}"));
    std::vector<std::string> guids;
    const TJSONValue* items = MethodResult(*found).Field("SearchItems");
    if (items && items->Kind() == TJSONKind::jsList)
      for (const auto& entry : items->AsList().Items())
        if (entry->Kind() == TJSONKind::jsObject) guids.push_back(JSONObjectToString(entry->AsObject(), "GUID"));
    return {guids, JSONObjectToString(MethodResult(*found), "Message")};
  }

  // The shipped definitions an item names are everybody's to read (written once into the
  // suite server's store).
  void ShareShippedDefinitions() {
    if (definitionsShared_) return;
    std::string shipped;
    for (const char* guid : {cComponentType, cLifeCycle, cNumericScheme})
      shipped += std::string("INSERT INTO ACLDATA (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('") +
                 guid + "', '" + cPublicTrustee + "', 0, 1);\n";
    std::string output;
    ASSERT_TRUE(server_->RunStoreScript(shipped + "COMMIT;\n", output)) << output;
    definitionsShared_ = true;
  }

  // The suite's search peer and server, shared by its tests: each test searches for words
  // and objects of its own.
  static inline TSearchPeer* searchPeer_ = nullptr;
  static inline TLaunchedServer* sharedServer_ = nullptr;
  static inline bool definitionsShared_ = false;
  TSearchPeer* search_ = nullptr;
  TLaunchedServer* server_ = nullptr;
  std::string SessionA, SessionB;
};

// One page of a grouped search: the GUIDs of its objects, its facet lines, TotalHits and
// the message.
struct TSearchPageAnswer {
  std::vector<std::string> GUIDs;
  std::vector<std::string> FacetLines;
  int Total = -1;
  std::string Message, Text;
};

TEST_F(SearchAccessApacheTest, ACallerWhoMayNotReadAHitIsAnsweredNoResults) {
  ASSERT_TRUE(WaitFor([&] { return server_->Json("IsSearchIndexReady", "{}").Body == "{\"Result\":1}"; }, 60))
      << server_->Diagnostics();
  ShareShippedDefinitions();

  // A's folders Root\Sub\ and an item in Sub whose second revision carries "Part No." =
  // "X-1"; B is given nothing.
  const std::string root = Add("AddZEN_Folders",
                               std::string("{\"HRID\":\"Root\",\"FolderTypeGUID\":\"") + cGenericFolderType + "\"}",
                               SessionA);
  const std::string sub = Add("AddZEN_Folders",
                              std::string("{\"HRID\":\"Sub\",\"FolderTypeGUID\":\"") + cGenericFolderType +
                                  "\",\"ParentFolderGUID\":\"" + root + "\"}",
                              SessionA);
  ASSERT_FALSE(root.empty() || sub.empty());
  const std::string item =
      Add("AddZEN_Items",
          "{\"HRID\":\"SECRET-PART\",\"FolderGUID\":\"" + sub + "\",\"ContentTypeGUID\":\"" + cComponentType +
              "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
              "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}",
          SessionA);
  ASSERT_FALSE(item.empty());
  const std::string revision = Add("AddZEN_ItemRevisions",
                                   "{\"ItemGUID\":\"" + item + "\",\"RevisionId\":\"2\",\"RevisionIdLevels\":[\"2\"],"
                                   "\"RevisionParameters\":[{\"HRID\":\"Part No.\",\"ParameterValue\":\"X-1\"}]}",
                                   SessionA);
  ASSERT_FALSE(revision.empty());
  const std::string paramField = std::string("Part_20No_2E") + cFacet;
  ASSERT_TRUE(WaitFor([&] { return Document("R_" + revision)[paramField] == "X-1"; }, 60)) << server_->Diagnostics();

  // The owner finds the revision; B's search reaches the service, which finds it too, yet
  // B is answered nothing.
  const auto [ownerHits, ownerMessage] = Search("X-1", SessionA);
  EXPECT_TRUE(Contains(ownerHits, revision)) << ownerMessage;
  const int queriesBefore = SearchCallsOf("Query");
  const auto [otherHits, otherMessage] = Search("X-1", SessionB);
  EXPECT_EQ(SearchCallsOf("Query"), queriesBefore + 1);
  EXPECT_TRUE(otherHits.empty()) << otherHits.front();
  EXPECT_EQ(otherMessage, "No results found");
  // The item by its number: the same.
  EXPECT_TRUE(Contains(Search("SECRET-PART", SessionA).first, item));
  EXPECT_EQ(Search("SECRET-PART", SessionB).second, "No results found");

  // With facets and totals, in both raw and grouped searches: the service counts A's
  // revision and its "Part No." value for everybody, but B is told neither.
  const auto grouped = [&](const std::string& ASession) {
    std::unique_ptr<TJSONObject> found = Answer(server_->Json(
        "ZEN_SearchQuarn", "{\"Query\":\"X-1\",\"SearchScope\":{\"Folders\":0,\"Items\":1,\"ItemRevisions\":1,"
                           "\"GroupAware\":1,\"MaxOccurrences\":10},\"SessionHandle\":\"" + ASession + "\"}"));
    return std::pair{JSONObjectToInteger(MethodResult(*found), "TotalHits"), JSON::Stringify(*found)};
  };
  const auto [ownerTotal, ownerAnswer] = grouped(SessionA);
  EXPECT_GE(ownerTotal, 1) << ownerAnswer;
  EXPECT_NE(ownerAnswer.find("FC.0.Value=X-1"), std::string::npos) << ownerAnswer;
  const auto [otherTotal, otherAnswer] = grouped(SessionB);
  EXPECT_EQ(otherTotal, 0) << otherAnswer;
  EXPECT_EQ(otherAnswer.find("X-1"), std::string::npos) << otherAnswer;
  EXPECT_EQ(otherAnswer.find("Part_20No"), std::string::npos) << otherAnswer;
  const auto raw = [&](const std::string& ASession) {
    return server_->Soap(SoapEnvelope(
        "<q:ZEN_RawSearchQuarn xmlns:q=\"urn:quarn:services\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<SearchParams><Condition xsi:type=\"ZEN_SearchConditionStrictQuery\"><Term><Field>" + paramField +
        "</Field><Value>X-1</Value></Term></Condition><PageSize>10</PageSize></SearchParams><SessionHandle>" +
        ASession + "</SessionHandle></q:ZEN_RawSearchQuarn>")).Body;
  };
  const std::string rawOwner = raw(SessionA);
  EXPECT_NE(rawOwner.find("<TotalHits>1</TotalHits>"), std::string::npos) << rawOwner;
  const std::string rawOther = raw(SessionB);
  EXPECT_NE(rawOther.find("<TotalHits>0</TotalHits>"), std::string::npos) << rawOther;
  EXPECT_EQ(rawOther.find(revision), std::string::npos) << rawOther;

  // The parameter names the index knows, of all and of a query's hits: A's "Part No." for A,
  // not for B, who reads no parameter of that name.
  const auto names = [&](const std::string& ASession) {
    return server_->Json("GetZEN_ParametersMetadata", "{\"Filter\":\"*\",\"SessionHandle\":\"" + ASession + "\"}")
        .Body;
  };
  EXPECT_NE(names(SessionA).find("Part_20No"), std::string::npos) << names(SessionA);
  EXPECT_EQ(names(SessionB).find("Part_20No"), std::string::npos) << names(SessionB);
  const auto queried = [&](const std::string& ASession) {
    return server_->Soap(SoapEnvelope(
        "<q:ZEN_RawSearchQuarnParameters xmlns:q=\"urn:quarn:services\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><SearchParams><Condition "
        "xsi:type=\"ZEN_SearchConditionStrictQuery\"><Term><Field>" + paramField +
        "</Field><Value>X-1</Value></Term></Condition></SearchParams><SessionHandle>" + ASession +
        "</SessionHandle></q:ZEN_RawSearchQuarnParameters>")).Body;
  };
  EXPECT_NE(queried(SessionA).find("Part_20No"), std::string::npos) << queried(SessionA);
  EXPECT_EQ(queried(SessionB).find("Part_20No"), std::string::npos) << queried(SessionB);
}

// The service answers a page of every owner's hits; a caller is told the figures of the
// hits it may read over all of them. B's items are indexed before A's, so the service's first
// pages hold only B's hits: A's pages, totals and facets must still be A's, and every page
// agree with the total. A filter naming A's folder GUID in lower case finds A's hits.
TEST_F(SearchAccessApacheTest, TotalsFacetsAndPagesCountTheCallersHitsOverEveryPage) {
  ASSERT_TRUE(WaitFor([&] { return server_->Json("IsSearchIndexReady", "{}").Body == "{\"Result\":1}"; }, 60))
      << server_->Diagnostics();
  ShareShippedDefinitions();
  // Each owner: a folder, three items with two revisions each, the second carrying "Maker" =
  // the owner's mark. 12 revision documents on the service, B's six first.
  struct TOwner {
    std::string Session, Mark, Folder;
    std::set<std::string> Items, Revisions;
  };
  TOwner owners[] = {{SessionB, "B", {}, {}, {}}, {SessionA, "A", {}, {}, {}}};
  for (TOwner& owner : owners) {
    owner.Folder = Add("AddZEN_Folders",
                       "{\"HRID\":\"Paged" + owner.Mark + "\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"}",
                       owner.Session);
    ASSERT_FALSE(owner.Folder.empty());
    for (int i = 1; i <= 3; ++i) {
      const std::string hrid = "PAGED-" + owner.Mark + "-" + std::to_string(i);
      std::unique_ptr<TJSONObject> added = Answer(server_->Json(
          "AddZEN_Items",
          "{\"Records\":[{\"HRID\":\"" + hrid + "\",\"FolderGUID\":\"" + owner.Folder + "\",\"ContentTypeGUID\":\"" +
              cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle +
              "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
              "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"],\"Description\":\"paged\"}]}],"
              "\"SessionHandle\":\"" +
              owner.Session + "\"}"));
      ASSERT_TRUE(Succeeded(*added)) << JSON::Stringify(*added);
      const std::string item = test_support::FirstGUID(*added);
      owner.Items.insert(item);
      std::unique_ptr<TJSONObject> read = Answer(server_->Json(
          "GetZEN_ItemRevisions", "{\"Filter\":\"ItemGUID = '" + item + "'\",\"SessionHandle\":\"" + owner.Session +
                                      "\"}"));
      ASSERT_EQ(test_support::Records(*read).Count(), 1) << JSON::Stringify(*read);
      owner.Revisions.insert(test_support::Field(test_support::Records(*read), 0, "GUID"));
      const std::string second =
          Add("AddZEN_ItemRevisions",
              "{\"ItemGUID\":\"" + item + "\",\"RevisionId\":\"2\",\"RevisionIdLevels\":[\"2\"],\"Description\":\"paged\","
              "\"RevisionParameters\":[{\"HRID\":\"Maker\",\"ParameterValue\":\"M-" + owner.Mark + "\"}]}",
              owner.Session);
      ASSERT_FALSE(second.empty());
      owner.Revisions.insert(second);
    }
  }
  const std::string maker = std::string("Maker") + cFacet;
  for (const TOwner& owner : owners) {
    for (const std::string& revision : owner.Revisions)
      ASSERT_TRUE(WaitFor([&] { return !Document("R_" + revision).empty(); }, 60)) << revision;
    for (const std::string& item : owner.Items)
      ASSERT_TRUE(WaitFor([&] { return !Document("I_" + item).empty(); }, 60)) << item;
  }
  ASSERT_TRUE(WaitFor(
      [&] {
        int marked = 0;
        for (const TOwner& owner : owners)
          for (const std::string& revision : owner.Revisions) marked += Document("R_" + revision)[maker].empty() ? 0 : 1;
        return marked == 6;
      },
      60));

  // A grouped search of the revisions, one page of APageSize.
  const auto page = [&](const std::string& ASession, int APageIndex, int APageSize, const std::string& AFilter = {}) {
    std::unique_ptr<TJSONObject> found = Answer(server_->Json(
        "ZEN_SearchQuarn",
        "{\"Query\":\"paged\",\"SearchScope\":{\"Folders\":0,\"Items\":0,\"ItemRevisions\":1,\"GroupAware\":1,"
        "\"MaxOccurrences\":100,\"SearchOptions\":{\"SearchFilter\":\"" + AFilter + "\",\"PageIndex\":" +
            std::to_string(APageIndex) + ",\"PageSize\":" + std::to_string(APageSize) +
            "}},\"SessionHandle\":\"" + ASession + "\"}"));
    TSearchPageAnswer answer;
    answer.Text = JSON::Stringify(*found);
    answer.Total = JSONObjectToInteger(MethodResult(*found), "TotalHits");
    answer.Message = JSONObjectToString(MethodResult(*found), "Message");
    const TJSONValue* items = MethodResult(*found).Field("SearchItems");
    if (items && items->Kind() == TJSONKind::jsList)
      for (const auto& entry : items->AsList().Items()) {
        if (entry->Kind() != TJSONKind::jsObject) continue;
        if (JSONObjectToString(entry->AsObject(), "ObjectClass") == "Facet") {
          if (JSONObjectToString(entry->AsObject(), "HRID") == maker)
            answer.FacetLines = Strings(entry->AsObject(), "Parameters");
        } else {
          answer.GUIDs.push_back(JSONObjectToString(entry->AsObject(), "GUID"));
        }
      }
    return answer;
  };

  for (const TOwner& owner : owners) {
    SCOPED_TRACE("owner " + owner.Mark);
    // Pages of four: 4 + 2 of the owner's six revisions, each page telling the same total
    // and the same facet, made of the owner's three marked revisions only.
    std::multiset<std::string> listed;
    for (int index = 0; index < 3; ++index) {
      const TSearchPageAnswer answer = page(owner.Session, index, 4);
      EXPECT_EQ(answer.Total, 6) << answer.Text;
      EXPECT_EQ(answer.GUIDs.size(), index == 0 ? 4u : index == 1 ? 2u : 0u) << answer.Text;
      for (const std::string& guid : answer.GUIDs) listed.insert(guid);
      EXPECT_EQ(answer.FacetLines, (std::vector<std::string>{"TotalHitCount=3", "Counters.Count=1",
                                                              "FC.0.Value=M-" + owner.Mark, "FC.0.HitCount=3"}))
          << answer.Text;
    }
    EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), owner.Revisions);
    EXPECT_EQ(listed.size(), owner.Revisions.size());

    // The same filtered by the owner's folder, its GUID in lower case.
    const TSearchPageAnswer filtered =
        page(owner.Session, 0, 10, std::string("FolderGUID") + cNoFacet + "=" + LowerCase(owner.Folder));
    EXPECT_EQ(filtered.Total, 6) << filtered.Text;
    EXPECT_EQ(std::set<std::string>(filtered.GUIDs.begin(), filtered.GUIDs.end()), owner.Revisions) << filtered.Text;

    // The raw search by HRID, pages of four from an offset: the owner's items and
    // revisions whose HRID the condition matches, each once over the pages, the total the
    // same on each.
    std::set<std::string> matched;
    for (const auto& [prefix, mine] : {std::pair{"I_", &owner.Items}, std::pair{"R_", &owner.Revisions}})
      for (const std::string& guid : *mine)
        if (UpperCase(Document(prefix + guid)[std::string("HRID") + cNoFacet]).rfind("PAGED-", 0) == 0)
          matched.insert(guid);
    ASSERT_GE(matched.size(), 3u);
    const int expected = static_cast<int>(matched.size());
    std::multiset<std::string> rawListed;
    for (int offset = 0; offset < expected + 4; offset += 4) {
      const std::string body = server_->Soap(SoapEnvelope(
          "<q:ZEN_RawSearchQuarn xmlns:q=\"urn:quarn:services\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
          "<SearchParams><Condition xsi:type=\"ZEN_SearchConditionWildcardQuery\"><Term><Field>" +
          std::string("HRID") + cNoFacet + "</Field><Value>paged-*</Value></Term></Condition><Offset>" + std::to_string(offset) +
          "</Offset><PageSize>4</PageSize></SearchParams><SessionHandle>" + owner.Session +
          "</SessionHandle></q:ZEN_RawSearchQuarn>")).Body;
      EXPECT_NE(body.find("<TotalHits>" + std::to_string(expected) + "</TotalHits>"), std::string::npos) << body;
      // An item's own GUID element, not the lines of a revision that name its item.
      int onPage = 0;
      for (const std::string& guid : matched)
        if (body.find(">" + guid + "</GUID>") != std::string::npos) {
          rawListed.insert(guid);
          ++onPage;
        }
      EXPECT_EQ(onPage, std::clamp(expected - offset, 0, 4)) << body;
      for (const TOwner& other : owners) {
        if (other.Mark == owner.Mark) continue;
        for (const std::string& guid : other.Revisions) EXPECT_EQ(body.find(guid), std::string::npos) << body;
      }
    }
    EXPECT_EQ(std::set<std::string>(rawListed.begin(), rawListed.end()), matched);
    EXPECT_EQ(rawListed.size(), matched.size());
  }
}

// Two organisations: Evil's revisions are indexed before Acme's. Evil's plain user and Evil's
// administrator search them all. Neither is given the service's figures, which count every
// organisation's documents (items among them): each is told the total, the facets and the
// pages of the hits that his own reads answer, and they agree with each other. Evil's user
// reads only Evil's; what Evil's administrator reads is what a plain read answers him.
TEST_F(SearchAccessApacheTest, EachOrganisationsCallersAreToldTheHitsTheyMayRead) {
  ASSERT_TRUE(WaitFor([&] { return server_->Json("IsSearchIndexReady", "{}").Body == "{\"Result\":1}"; }, 60))
      << server_->Diagnostics();
  ShareShippedDefinitions();
  const std::string evil = "0C0C0000-0000-4000-8000-0000000000A2";
  const std::string eveUser = "0C0C0000-0000-4000-8000-0000000000C1";
  const std::string evanUser = "0C0C0000-0000-4000-8000-0000000000C2";
  Seed("/identity/account", "{\"AccountId\":\"" + evil + "\",\"AccountName\":\"Evil\",\"Parameters\":{\"IsActive\":\"True\"}}");
  for (const auto& [user, name] : {std::pair{eveUser, std::string("eve")}, std::pair{evanUser, std::string("evan")}})
    Seed("/identity/user", "{\"UserId\":\"" + user + "\",\"UserName\":\"" + name + "\",\"Password\":\"pw\",\"AccountId\":\"" +
                               evil + "\",\"FullName\":\"" + name + "\",\"Organisation\":\"Evil\",\"Parameters\":{"
                               "\"IsActive\":\"True\"}}");
  Seed("/identity/group", "{\"GroupId\":\"0C0C0000-0000-4000-8000-0000000000E2\",\"Name\":\"Administrators\","
                          "\"AccountID\":\"" + evil + "\",\"Members\":[\"" + evanUser + "\"]}");
  const std::string eve = Seed("/identity/session", "{\"user\":\"" + eveUser + "\"}", "session");
  const std::string evan = Seed("/identity/session", "{\"user\":\"" + evanUser + "\"}", "session");
  ASSERT_FALSE(eve.empty() || evan.empty());

  // Each organisation: a folder and three items of one revision "orgs" whose "Maker" is the
  // organisation's mark; Evil's first.
  std::map<std::string, std::set<std::string>> revisions;  // mark -> GUIDs
  for (const auto& [session, mark] : {std::pair{eve, std::string("E")}, std::pair{SessionA, std::string("A")}}) {
    const std::string folder = Add("AddZEN_Folders",
                                   "{\"HRID\":\"Orgs" + mark + "\",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"}",
                                   session);
    ASSERT_FALSE(folder.empty());
    for (int i = 1; i <= 3; ++i)
      ASSERT_FALSE(Add("AddZEN_Items",
                       "{\"HRID\":\"ORGS-" + mark + "-" + std::to_string(i) + "\",\"FolderGUID\":\"" + folder +
                           "\",\"ContentTypeGUID\":\"" + cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" +
                           cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                           "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"],\"Description\":"
                           "\"orgs\",\"RevisionParameters\":[{\"HRID\":\"Maker\",\"ParameterValue\":\"M-" + mark +
                           "\"}]}]}",
                       session)
                       .empty());
    std::unique_ptr<TJSONObject> read = Answer(server_->Json(
        "GetZEN_ItemRevisions", "{\"Filter\":\"ItemHRID LIKE 'ORGS-" + mark + "-%'\",\"SessionHandle\":\"" + session + "\"}"));
    for (int i = 0; i < test_support::Records(*read).Count(); ++i)
      revisions[mark].insert(test_support::Field(test_support::Records(*read), i, "GUID"));
    ASSERT_EQ(revisions[mark].size(), 3u) << JSON::Stringify(*read);
  }
  const std::string maker = std::string("Maker") + cFacet;
  for (const auto& [mark, guids] : revisions)
    for (const std::string& guid : guids)
      ASSERT_TRUE(WaitFor([&] { return !Document("R_" + guid)[maker].empty(); }, 60)) << guid;

  // The revisions a caller's plain read answers.
  const auto readable = [&](const std::string& ASession) {
    std::unique_ptr<TJSONObject> read = Answer(server_->Json(
        "GetZEN_ItemRevisions", "{\"Filter\":\"ItemHRID LIKE 'ORGS-%'\",\"SessionHandle\":\"" + ASession + "\"}"));
    std::set<std::string> guids;
    for (int i = 0; i < test_support::Records(*read).Count(); ++i)
      guids.insert(test_support::Field(test_support::Records(*read), i, "GUID"));
    return guids;
  };
  // A grouped search of the revisions in pages of two: the total of each page, the facet
  // lines of "Maker" of each page, and the revisions listed over the pages.
  struct TPaged {
    std::set<int> Totals;
    std::set<std::vector<std::string>> Facets;
    std::multiset<std::string> Listed;
    std::string Text;
  };
  const auto paged = [&](const std::string& ASession) {
    TPaged out;
    for (int index = 0; index < 5; ++index) {
      std::unique_ptr<TJSONObject> found = Answer(server_->Json(
          "ZEN_SearchQuarn", "{\"Query\":\"orgs\",\"SearchScope\":{\"Folders\":0,\"Items\":0,\"ItemRevisions\":1,"
                             "\"GroupAware\":1,\"MaxOccurrences\":100,\"SearchOptions\":{\"PageIndex\":" +
                                 std::to_string(index) + ",\"PageSize\":2}},\"SessionHandle\":\"" + ASession + "\"}"));
      out.Text += JSON::Stringify(*found) + "\n";
      out.Totals.insert(JSONObjectToInteger(MethodResult(*found), "TotalHits"));
      std::vector<std::string> facet;
      const TJSONValue* items = MethodResult(*found).Field("SearchItems");
      if (items && items->Kind() == TJSONKind::jsList)
        for (const auto& entry : items->AsList().Items()) {
          if (entry->Kind() != TJSONKind::jsObject) continue;
          if (JSONObjectToString(entry->AsObject(), "ObjectClass") != "Facet")
            out.Listed.insert(JSONObjectToString(entry->AsObject(), "GUID"));
          else if (JSONObjectToString(entry->AsObject(), "HRID") == maker)
            facet = Strings(entry->AsObject(), "Parameters");
        }
      out.Facets.insert(facet);
    }
    return out;
  };
  // The "Maker" lines of the revisions: one counter a mark, in the marks' order.
  const auto makerLines = [&](const std::set<std::string>& AGUIDs) {
    std::map<std::string, int> counts;
    for (const auto& [mark, guids] : revisions)
      for (const std::string& guid : guids) counts["M-" + mark] += AGUIDs.count(guid) ? 1 : 0;
    std::vector<std::string> lines{"TotalHitCount=" + std::to_string(AGUIDs.size()), ""};
    int n = 0;
    for (const auto& [value, count] : counts) {
      if (count == 0) continue;
      lines.push_back("FC." + std::to_string(n) + ".Value=" + value);
      lines.push_back("FC." + std::to_string(n++) + ".HitCount=" + std::to_string(count));
    }
    lines[1] = "Counters.Count=" + std::to_string(n);
    return lines;
  };

  const std::set<std::string> eveReads = readable(eve);
  EXPECT_EQ(eveReads, revisions["E"]);
  for (const auto& [who, session] : {std::pair{"Evil's user", eve}, std::pair{"Evil's administrator", evan}}) {
    SCOPED_TRACE(who);
    const std::set<std::string> reads = readable(session);
    ASSERT_GE(reads.size(), 3u);
    const TPaged answer = paged(session);
    EXPECT_EQ(answer.Totals, (std::set<int>{static_cast<int>(reads.size())})) << answer.Text;
    EXPECT_EQ(answer.Facets, (std::set<std::vector<std::string>>{makerLines(reads)})) << answer.Text;
    EXPECT_EQ(std::set<std::string>(answer.Listed.begin(), answer.Listed.end()), reads) << answer.Text;
    EXPECT_EQ(answer.Listed.size(), reads.size()) << answer.Text;
  }
}

}  // namespace
}  // namespace quarn
