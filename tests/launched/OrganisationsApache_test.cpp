// Large organisations and the searches of callers who may not read everything, through the
// stand-alone launcher, a real Apache with mod_quarn, the access control "IDSClient" with the
// fake identity and security services and the fake search service, on both engines (the
// embedded store, and a private MariaDB server): two organisations, Acme (Ann, Ada its
// administrator, and 2,000 more users) and Evil (Eve, Evan its administrator).
//   - Acme's administrator lists, changes and deletes the rows of every one of its users, the
//     last of 2,000 among them; nobody else does, and he changes no reference data.
//   - A search over more hits than one block of the service's answers tells each caller the
//     total, the pages and the facets of what he may read: a user his own, an administrator
//     his organisation's, none of another organisation's.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/pvx_json.h"
#include "server/SystemInternet.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedStores.h"
#include "tests/support/MariaDBStoreAccount.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/RealPart.h"
#include "tests/support/SearchPeer.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

[[maybe_unused]] ::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

namespace fs = std::filesystem;
using test_support::Answer;
using test_support::FirstMessage;
using test_support::FirstSucceeded;
using test_support::MethodResult;
using test_support::Records;
using test_support::Sessioned;
using test_support::TLaunchedServer;
using test_support::TSearchPeer;
using test_support::WriteFile;
using namespace test_support::shipped;

enum class TEngine { Firebird, MySQL };

constexpr const char* cIndexName = "Quarnv1";
constexpr const char* cNoFacet = "C623975962814A5FAAD7FA1CD85DA0DB";
constexpr const char* cAcme = "0E0E0000-0000-4000-8000-0000000000A1";
constexpr const char* cEvil = "0E0E0000-0000-4000-8000-0000000000A2";
constexpr int cMoreUsers = 21000;

bool WaitFor(const std::function<bool()>& ACheck, int ASeconds) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(ASeconds);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ACheck()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  return ACheck();
}

const TJSONObject& Member(const TJSONObject& AObject, const char* AName) {
  static const TJSONObject none;
  const TJSONValue* v = AObject.Field(AName);
  return v && v->Kind() == TJSONKind::jsObject ? v->AsObject() : none;
}

// The GUID of one of Acme's many users.
std::string ManyUser(int AIndex) {
  char id[40];
  std::snprintf(id, sizeof id, "0E0E0000-0000-4000-9000-%012X", AIndex);
  return id;
}

class OrganisationsApacheTest : public test_support::TServicesPeerTest,
                                public ::testing::WithParamInterface<TEngine> {
 protected:
  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
    TServicesPeerTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    InstallCurlHttpPost();
    shared_ = servers_.Get(GetParam(), [](TEngineServer& AShared) { StartEngineServer(AShared); });
    if (!shared_) return;
    server_ = shared_->Server.get();
    search_ = shared_->Search.get();

    for (const auto& [account, name] : {std::pair{cAcme, "Acme"}, std::pair{cEvil, "Evil"}})
      Seed("/identity/account", std::string("{\"AccountId\":\"") + account + "\",\"AccountName\":\"" + name +
                                    "\",\"Parameters\":{\"IsActive\":\"True\"}}");
    Ann = User("0E0E0000-0000-4000-8000-0000000000B1", cAcme, "ann");
    Ada = User("0E0E0000-0000-4000-8000-0000000000B2", cAcme, "ada");
    Eve = User("0E0E0000-0000-4000-8000-0000000000C1", cEvil, "eve");
    Evan = User("0E0E0000-0000-4000-8000-0000000000C2", cEvil, "evan");
    Seed("/identity/group", std::string("{\"GroupId\":\"0E0E0000-0000-4000-8000-0000000000E1\",\"Name\":"
                                        "\"Administrators\",\"AccountID\":\"") +
                                cAcme + "\",\"Members\":[\"0E0E0000-0000-4000-8000-0000000000B2\"]}");
    Seed("/identity/group", std::string("{\"GroupId\":\"0E0E0000-0000-4000-8000-0000000000E2\",\"Name\":"
                                        "\"Administrators\",\"AccountID\":\"") +
                                cEvil + "\",\"Members\":[\"0E0E0000-0000-4000-8000-0000000000C2\"]}");
    ASSERT_FALSE(Ann.empty() || Ada.empty() || Eve.empty() || Evan.empty());
  }

  // Acme's many more users, in calls of 5,000.
  static void SeedManyUsers() {
    for (int from = 0; from < cMoreUsers; from += 5000) {
      std::string users;
      for (int i = from; i < std::min(cMoreUsers, from + 5000); ++i)
        users += std::string(i > from ? "," : "") + "{\"UserId\":\"" + ManyUser(i) + "\",\"UserName\":\"u" +
                 std::to_string(i) + "\",\"Password\":\"pw\",\"AccountId\":\"" + cAcme + "\",\"FullName\":\"U " +
                 std::to_string(i) + "\",\"Organisation\":\"Acme\",\"Parameters\":{\"IsActive\":\"True\"}}";
      Seed("/identity/users", "{\"users\":[" + users + "]}");
    }
  }
  static void TearDownTestSuite() {
    servers_.Clear();
    TServicesPeerTest::TearDownTestSuite();
  }

  // The engine's server and its search peer, shared by the engine's tests (each names and
  // searches for folders of its own; the users the tests seed stay on the suite's peer).
  struct TEngineServer : test_support::TStoreServer {
    std::unique_ptr<TSearchPeer> Search;
    // The server stops before its search peer ends; its store goes with it.
    ~TEngineServer() {
      if (Server) Server->Stop();
    }
  };

  static void StartEngineServer(TEngineServer& AShared) {
    std::string error;
    AShared.Search = std::make_unique<TSearchPeer>();
    QUARN_REQUIRE_REAL_PART(AShared.Search->Start(error)) << "the search peer did not start: " << error;
    ASSERT_TRUE(AShared.Search->ResetCalls());
    AShared.Server = std::make_unique<TLaunchedServer>();
    TLaunchedServer& server = *AShared.Server;
    // The launcher writes its settings without starting; the store, the access control and
    // the search service are named, then the server starts.
    test_support::WriteLaunchedSettings(server);
    ASSERT_TRUE(server.UseIdentityServices(Peer().IdentityURL(), Peer().SecurityURL())) << server.Settings();
    std::string settings = server.Settings();
    const size_t section = settings.find("[Services]\n");
    ASSERT_NE(section, std::string::npos) << settings;
    settings.insert(section + std::string_view("[Services]\n").size(),
                    "SearchServiceURL=" + AShared.Search->ServiceURL() + "\n");
    if (GetParam() == TEngine::MySQL) {
      TMariaDBTestServer& db = TMariaDBTestServer::Shared();
      QUARN_REQUIRE_REAL_PART(db.Start()) << "no MariaDB server: " << db.StartError();
      AShared.Account = test_support::CreateMariaDBStoreAccount(db, "quarn_orgs");
      ASSERT_TRUE(test_support::ReplaceDataSourceSection(settings, AShared.Account.DataSourceSection())) << settings;
    }
    WriteFile(server.Folder + "/LocalQuarn.ini", settings);
    ASSERT_TRUE(server.Start()) << server.Diagnostics();
  }

  static std::string User(const std::string& AUser, const std::string& AAccount, const std::string& AName) {
    Seed("/identity/user", "{\"UserId\":\"" + AUser + "\",\"UserName\":\"" + AName + "\",\"Password\":\"pw\"," +
                               "\"AccountId\":\"" + AAccount + "\",\"FullName\":\"" + AName + "\",\"Parameters\":{" +
                               "\"IsActive\":\"True\"}}");
    return Seed("/identity/session", "{\"user\":\"" + AUser + "\"}", "session");
  }

  std::unique_ptr<TJSONObject> Call(const std::string& AMethod, const std::string& ASession, const std::string& ARest) {
    return Answer(server_->Json(AMethod, Sessioned(ASession, ARest)));
  }

  // Adds folders of these names (in calls of 250); their GUIDs.
  std::vector<std::string> AddFolders(const std::string& ASession, const std::vector<std::string>& AHRIDs) {
    std::vector<std::string> guids;
    for (size_t from = 0; from < AHRIDs.size(); from += 250) {
      std::string records;
      for (size_t i = from; i < std::min(AHRIDs.size(), from + 250); ++i)
        records += std::string(i > from ? "," : "") + "{\"HRID\":\"" + AHRIDs[i] + "\",\"FolderTypeGUID\":\"" +
                   cGenericFolderType + "\"}";
      std::unique_ptr<TJSONObject> added = Call("AddZEN_Folders", ASession, "\"Records\":[" + records + "]");
      const TJSONValue* results = MethodResult(*added).Field("Results");
      if (!results || results->Kind() != TJSONKind::jsList) {
        ADD_FAILURE() << JSON::Stringify(*added);
        return guids;
      }
      for (const auto& r : results->AsList().Items())
        if (r->Kind() == TJSONKind::jsObject) guids.push_back(JSONObjectToString(r->AsObject(), "GUID"));
    }
    EXPECT_EQ(guids.size(), AHRIDs.size());
    return guids;
  }

  int FoldersListed(const std::string& ASession, const std::string& AFilter) {
    std::unique_ptr<TJSONObject> read = Call("GetZEN_Folders", ASession, "\"Filter\":\"" + AFilter + "\"");
    return Records(*read).Count();
  }

  // The keys of the search peer's documents.
  std::set<std::string> DocumentKeys() {
    std::set<std::string> keys;
    for (const auto& [key, fields] : search_->Documents(cIndexName, std::string("Id") + cNoFacet)) keys.insert(key);
    return keys;
  }

  static inline test_support::TCaseServers<TEngine, TEngineServer> servers_;
  TEngineServer* shared_ = nullptr;
  TSearchPeer* search_ = nullptr;
  TLaunchedServer* server_ = nullptr;
  std::string Ann, Ada, Eve, Evan;
};

// The last of Acme's 21,000 more users adds a folder: Acme's administrator lists it, renames
// it, shares it with its children and deletes it; Ann (a plain user of Acme) does not delete
// it, and Evil's user and Evil's administrator neither list nor change it. Acme's
// administrator changes no reference data.
TEST_P(OrganisationsApacheTest, AnAdministratorAdministersEveryRowOfHisLargeOrganisationOnly) {
  SeedManyUsers();
  const std::string late = Seed("/identity/session", "{\"user\":\"" + ManyUser(cMoreUsers - 1) + "\"}", "session");
  ASSERT_FALSE(late.empty());
  const std::vector<std::string> folders = AddFolders(late, {"Late's"});
  ASSERT_EQ(folders.size(), 1u);
  const std::string folder = folders[0];
  const std::string byGUID = "GUID = '" + folder + "'";

  EXPECT_EQ(FoldersListed(Ada, byGUID), 1);
  EXPECT_EQ(FoldersListed(Ann, byGUID), 0);
  EXPECT_EQ(FoldersListed(Eve, byGUID), 0);
  EXPECT_EQ(FoldersListed(Evan, byGUID), 0);
  // A list of every folder his users made, paged: the late user's among them.
  std::unique_ptr<TJSONObject> all = Call("GetZEN_Folders", Ada, "\"Filter\":\"order by HRID\"");
  bool listed = false;
  for (int i = 0; i < Records(*all).Count(); ++i) listed = listed || test_support::Field(Records(*all), i, "GUID") == folder;
  EXPECT_TRUE(listed) << JSON::Stringify(*all);

  const auto rename = [&](const std::string& AHRID) {
    return "\"Records\":[{\"GUID\":\"" + folder + "\",\"HRID\":\"" + AHRID + "\",\"FolderTypeGUID\":\"" +
           cGenericFolderType + "\"}]";
  };
  for (const auto& [who, session] : {std::pair{"Evil's user", Eve}, std::pair{"Evil's administrator", Evan},
                                     std::pair{"Acme's user", Ann}}) {
    SCOPED_TRACE(who);
    std::unique_ptr<TJSONObject> renamed = Call("UpdateZEN_Folders", session, rename("Taken"));
    EXPECT_FALSE(FirstSucceeded(*renamed)) << JSON::Stringify(*renamed);
    std::unique_ptr<TJSONObject> deleted = Call("DeleteZEN_Folders", session, "\"GUIDList\":[\"" + folder + "\"]");
    EXPECT_FALSE(FirstSucceeded(*deleted)) << JSON::Stringify(*deleted);
  }
  std::unique_ptr<TJSONObject> renamed = Call("UpdateZEN_Folders", Ada, rename("Renamed by Ada"));
  EXPECT_TRUE(FirstSucceeded(*renamed)) << JSON::Stringify(*renamed);
  EXPECT_EQ(FoldersListed(late, "HRID = 'Renamed by Ada'"), 1);

  // Shared with everybody, with what lies below it: his to share.
  const std::string share = "\"ObjectID\":\"" + folder +
                            "\",\"ObjectType\":\"Folder\",\"ApplyToChildren\":1,\"ACLEntries\":{\"Entries\":[{"
                            "\"ObjectID\":\"" + folder + "\",\"UserScopeMode\":1,\"UserScope\":\"\",\"AllowPermissions\":1}]}";
  std::unique_ptr<TJSONObject> evilShare = Answer(server_->Json("ISSetACLEntries", "{\"SessionID\":\"" + Evan + "\"," + share + "}"));
  EXPECT_NE(JSONObjectToBoolean(Member(*evilShare, "UpdateResult"), "Success"), 1) << JSON::Stringify(*evilShare);
  std::unique_ptr<TJSONObject> shared = Answer(server_->Json("ISSetACLEntries", "{\"SessionID\":\"" + Ada + "\"," + share + "}"));
  EXPECT_EQ(JSONObjectToBoolean(Member(*shared, "UpdateResult"), "Success"), 1) << JSON::Stringify(*shared);

  // The content type every organisation reads is the site's to change, not his.
  std::unique_ptr<TJSONObject> typeChange =
      Call("UpdateZEN_ContentTypes", Ada,
           std::string("\"Records\":[{\"GUID\":\"") + cComponentType + "\",\"HRID\":\"Component\",\"Description\":\"Ada's\"}]");
  EXPECT_FALSE(FirstSucceeded(*typeChange)) << JSON::Stringify(*typeChange);

  std::unique_ptr<TJSONObject> deleted = Call("DeleteZEN_Folders", Ada, "\"GUIDList\":[\"" + folder + "\"]");
  EXPECT_TRUE(FirstSucceeded(*deleted)) << JSON::Stringify(*deleted);
  EXPECT_EQ(FoldersListed(late, byGUID), 0);
}

// Evil's 150 folders are indexed before Ann's 1,100 (two blocks of the service's hits), all
// matching one word. Each caller pages through the search of that word: Ann and Acme's
// administrator are told Ann's 1,100 and shown only those, Eve and Evil's administrator
// Evil's 150; the same search answers the same again.
TEST_P(OrganisationsApacheTest, ASearchTellsEachCallerTheHitsHeMayRead) {
  ASSERT_TRUE(WaitFor([&] { return server_->Json("IsSearchIndexReady", "{}").Body == "{\"Result\":1}"; }, 120))
      << server_->Diagnostics();
  std::vector<std::string> names;
  for (int i = 0; i < 150; ++i) names.push_back("Hay E" + std::to_string(i));
  const std::vector<std::string> evil = AddFolders(Eve, names);
  names.clear();
  for (int i = 0; i < 1100; ++i) names.push_back("Hay A" + std::to_string(i));
  const std::vector<std::string> acme = AddFolders(Ann, names);
  ASSERT_EQ(evil.size() + acme.size(), 1250u);
  ASSERT_TRUE(WaitFor(
      [&] {
        const std::set<std::string> keys = DocumentKeys();
        for (const auto* list : {&evil, &acme})
          for (const std::string& guid : *list)
            if (!keys.contains("F_" + guid)) return false;
        return true;
      },
      240))
      << "the search service does not hold every folder";

  struct TCaller {
    const char* Name;
    std::string Session;
    const std::vector<std::string>* Readable;
  };
  for (const TCaller& c : {TCaller{"Ann", Ann, &acme}, TCaller{"Acme's administrator", Ada, &acme},
                           TCaller{"Eve", Eve, &evil}, TCaller{"Evil's administrator", Evan, &evil}}) {
    SCOPED_TRACE(c.Name);
    const std::set<std::string> readable(c.Readable->begin(), c.Readable->end());
    const int total = static_cast<int>(readable.size());
    const int lastPage = (total - 1) / 100;
    std::set<std::string> seen;
    for (const int index : {0, lastPage, 0}) {
      std::unique_ptr<TJSONObject> found = Call(
          "ZEN_SearchQuarn", c.Session,
          "\"Query\":\"hay\",\"SearchScope\":{\"Folders\":1,\"Items\":0,\"ItemRevisions\":0,\"GroupAware\":1,"
          "\"MaxOccurrences\":1000,\"SearchOptions\":{\"PageIndex\":" + std::to_string(index) +
              ",\"PageSize\":100}}");
      EXPECT_EQ(JSONObjectToInteger(MethodResult(*found), "TotalHits"), total) << index;
      int onPage = 0;
      const TJSONValue* items = MethodResult(*found).Field("SearchItems");
      if (items && items->Kind() == TJSONKind::jsList)
        for (const auto& entry : items->AsList().Items()) {
          if (entry->Kind() != TJSONKind::jsObject || JSONObjectToString(entry->AsObject(), "ObjectClass") != "Folder")
            continue;
          const std::string guid = JSONObjectToString(entry->AsObject(), "GUID");
          EXPECT_TRUE(readable.contains(guid)) << guid << " is not the caller's to read";
          seen.insert(guid);
          ++onPage;
        }
      EXPECT_EQ(onPage, index == lastPage ? total - lastPage * 100 : 100) << index;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(100 + (total - lastPage * 100)));
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, OrganisationsApacheTest, ::testing::Values(TEngine::Firebird, TEngine::MySQL),
                         [](const ::testing::TestParamInfo<TEngine>& AInfo) {
                           return AInfo.param == TEngine::Firebird ? std::string("Firebird") : std::string("MySQL");
                         });

}  // namespace
}  // namespace quarn
