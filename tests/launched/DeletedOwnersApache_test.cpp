// What a delete leaves behind, through the stand-alone launcher and a real Apache with
// mod_quarn, on both engines (the embedded store, and a private MariaDB server), for three
// kinds of caller: the local caller of access control "None", and under "IDSClient" (with the
// fake identity and security services of tests/peers) an ordinary user who deletes what she
// made and her organisation's administrator who deletes it for her.
//
// Every row belongs to an owner (the object it hangs on; both ends for a link), and a delete
// that answers success has removed what it says: an item goes with its revisions, their
// parameters, links and the links' parameters, state changes, data folders and files, component
// records, acquisition pointers, stored payloads and images (those of the data files too); a
// revision with its own; a link with its parameters; a folder with its parameters and pointer;
// a lifecycle definition or revision naming scheme with its stages, states, transitions, levels
// and content-type links. Each route is tried (JSON, SOAP, a script's group), and each kind of
// row left behind is counted in the store itself (the rows no caller reads any longer), so
// that a failure names the route, the caller and the rows it left.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "base/SystemExt.h"
#include "base/SystemXML.h"
#include "base/pvx_json.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/ClientZip.h"
#include "tests/support/LaunchedServer.h"
#include "tests/support/LaunchedStores.h"
#include "tests/support/LaunchedServerTest.h"
#include "tests/support/LocalFileStore.h"
#include "tests/support/MariaDBStoreAccount.h"
#include "tests/support/RealPart.h"
#include "tests/support/ServicesPeer.h"
#include "tests/support/ShippedObjects.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebMethodAnswers.h"

namespace quarn {
namespace {

[[maybe_unused]] ::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

using test_support::Answer;
using test_support::ClientZip;
using test_support::Field;
using test_support::FirstGUID;
using test_support::FirstMessage;
using test_support::FirstSucceeded;
using test_support::Quoted;
using test_support::Records;
using test_support::RunCommand;
using test_support::TempDir;
using test_support::THttpAnswer;
using test_support::TLaunchedServer;
using test_support::WriteFile;
using namespace test_support::shipped;

enum class TEngine { Firebird, MySQL };
enum class TCaller { None, User, Admin };

constexpr const char* cReleaseTransition = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B04";
constexpr const char* cReleasedState = "5E0B3C4A-7A61-4F0C-9D2B-1C8E6F3A9B03";
constexpr const char* cSourceStore = "DE1E0000-0000-4000-8000-0000000000D1";
constexpr const char* cPublicTrustee = "044927FF-D489-11E1-A429-385E32E0CE67";
constexpr const char* cAcme = "DE1E0000-0000-4000-8000-0000000000A1";
constexpr const char* cAnn = "DE1E0000-0000-4000-8000-0000000000B1";  // Acme
constexpr const char* cAda = "DE1E0000-0000-4000-8000-0000000000B2";  // Acme's administrator
constexpr const char* cEvil = "DE1E0000-0000-4000-8000-0000000000A2";
constexpr const char* cEve = "DE1E0000-0000-4000-8000-0000000000C1";  // Evil

std::string SqlList(const std::vector<std::string>& AGUIDs) {
  std::string r;
  for (const std::string& g : AGUIDs) r += (r.empty() ? "'" : ", '") + g + "'";
  return r.empty() ? "''" : r;
}

// One kind of row that a delete must take with it: its table and the condition that names the
// deleted owners (the test's own SQL; the server never sees it).
struct TLeftover {
  std::string Kind;
  std::string Table;
  std::string Condition;
};

// What one item's tree is made of.
struct TTree {
  std::string Item, R1, R2, R1HRID, Other, OtherRevision;
  std::vector<std::string> ItemLinks, RevisionLinks, DataFiles, DataFolders;
  std::string ForeignItem, ForeignLink;  // another organisation's item linking to Item (IDSClient)
};

// One server per engine and caller, shared by every test of the pair: its store, the services
// peer under "IDSClient" with the users it knows, and the counter that keeps the names the
// tests make apart (each test names and counts its own objects only).
struct TCallerServer : test_support::TStoreServer {
  std::unique_ptr<test_support::TServicesPeer> Peer;
  std::string Maker, Deleter, Eve;
  int Names = 0;

  // The server stops before its peer ends; its store goes with it.
  ~TCallerServer() {
    if (Server) Server->Stop();
  }
};

class DeletedOwnersApacheTest : public ::testing::TestWithParam<std::tuple<TEngine, TCaller>> {
 protected:
  static TEngine Engine() { return std::get<0>(GetParam()); }
  static TCaller Caller() { return std::get<1>(GetParam()); }
  static bool UnderIdentityServices() { return Caller() != TCaller::None; }
  static TMariaDBTestServer& Database() { return TMariaDBTestServer::Shared(); }
  TLaunchedServer& Server() const { return *shared_->Server; }

  static void TearDownTestSuite() { servers_.Clear(); }

  void SetUp() override {
    QUARN_REQUIRE_REAL_PART(test_support::LaunchedServerBuilt()) << "the launcher or mod_quarn is not built";
    std::string probe;
    QUARN_REQUIRE_REAL_PART(RunCommand("/usr/bin/python3 -c 'import zipfile'", probe) == 0) << probe;
    if (Engine() == TEngine::Firebird) {
      QUARN_REQUIRE_REAL_PART(::access(test_support::cFirebirdIsql, X_OK) == 0)
          << "the system's Firebird tool " << test_support::cFirebirdIsql << " is missing";
    }
    // The pair's first test starts its server; one that did not start is started again by
    // the pair's next test.
    shared_ = servers_.Get(GetParam(), [this](TCallerServer& AShared) {
      shared_ = &AShared;
      StartCallerServer(AShared);
    });
    if (!shared_) return;
    account_ = shared_->Account;
    Maker = shared_->Maker;
    Deleter = shared_->Deleter;
    Eve = shared_->Eve;
  }

  // The pair's server started on its engine's store under its caller's access control.
  void StartCallerServer(TCallerServer& AShared) {
    AShared.Server = std::make_unique<TLaunchedServer>();
    TLaunchedServer& server = *AShared.Server;
    // Six clients of this machine's one address add at once, beside the test's other calls: under
    // "IDSClient" an address has a quarter of the request threads under way at most.
    server.ExtraArguments = {"--threads", "24"};
    if (Engine() == TEngine::MySQL) {
      TMariaDBTestServer& db = Database();
      QUARN_REQUIRE_REAL_PART(db.Start()) << "no MariaDB server: " << db.StartError();
      AShared.Account = test_support::CreateMariaDBStoreAccount(db, "quarn_owners");
      // The launcher writes its settings without starting; the store is made on MariaDB.
      ASSERT_TRUE(test_support::UseMariaDBStore(server, AShared.Account)) << server.Settings();
    }
    ASSERT_TRUE(server.Start()) << server.Diagnostics();
    if (!UnderIdentityServices()) {
      AShared.Maker = AShared.Deleter = "local";
      return;
    }
    // The store is made; the server starts again under "IDSClient" with the services peer,
    // which writes the access lists it keeps into the store's cache.
    server.Stop();
    std::string error;
    AShared.Peer = std::make_unique<test_support::TServicesPeer>();
    QUARN_REQUIRE_REAL_PART(AShared.Peer->Start(error)) << "the services peer did not start: " << error;
    if (Engine() == TEngine::Firebird)
      Seed("/security/store", "{\"kind\":\"firebird\",\"database\":" + Quoted(server.StoreFile()) +
                                  ",\"root\":" + Quoted(server.Data + "/firebird") +
                                  ",\"lock\":" + Quoted(server.Data + "/firebird/lock") + "}");
    else
      Seed("/security/store", "{\"kind\":\"mariadb\",\"host\":\"127.0.0.1\",\"port\":" +
                                  std::to_string(Database().Port()) + ",\"user\":" + Quoted(AShared.Account.User) +
                                  ",\"database\":" + Quoted(AShared.Account.Database) +
                                  ",\"password\":" + Quoted(AShared.Account.Password) + "}");
    ASSERT_TRUE(server.UseIdentityServices(AShared.Peer->IdentityURL(), AShared.Peer->SecurityURL()));
    ASSERT_TRUE(server.Start()) << server.Diagnostics();
    const std::string ann = SignedInUser(cAcme, "Acme", cAnn, "ann");
    const std::string ada = SignedInUser(cAcme, "Acme", cAda, "ada");
    AShared.Eve = SignedInUser(cEvil, "Evil", cEve, "eve");
    Seed("/identity/group", std::string("{\"GroupId\":\"DE1E0000-0000-4000-8000-0000000000E1\",\"Name\":"
                                        "\"Administrators\",\"AccountID\":\"") +
                                cAcme + "\",\"Members\":[\"" + cAda + "\"]}");
    ASSERT_FALSE(ann.empty() || ada.empty() || AShared.Eve.empty());
    // The shipped definitions an item names, and the transition of its release, are
    // everybody's to read.
    for (const char* shared : {cComponentType, cLifeCycle, cNumericScheme, cReleaseTransition})
      Seed("/security/acl", std::string("{\"object\":\"") + shared +
                                "\",\"type\":\"Quarn\",\"entries\":[{\"trustee_type\":\"ttPublic\",\"trustee\":\"" +
                                cPublicTrustee + "\",\"rights\":1}]}");
    AShared.Maker = ann;
    AShared.Deleter = Caller() == TCaller::Admin ? ada : ann;
  }

  // A control request of the services peer that must succeed; the text member AField of its
  // answer.
  std::string Seed(const std::string& APath, const std::string& AJson, const std::string& AField = {}) const {
    std::string error;
    const std::string body = shared_->Peer->Control("POST", APath, AJson, error);
    EXPECT_EQ(error, "") << APath;
    if (AField.empty()) return {};
    std::unique_ptr<TJSONObject> json = JSON::Parse(body);
    const TJSONValue* v = json ? json->Field(AField) : nullptr;
    return v && v->Kind() == TJSONKind::jsString ? static_cast<const TJSONString*>(v)->Value : std::string();
  }
  std::string SignedInUser(const std::string& AAccount, const std::string& AAccountName, const std::string& AUser,
                           const std::string& AUserName) const {
    Seed("/identity/account", "{\"AccountId\":\"" + AAccount + "\",\"AccountName\":\"" + AAccountName +
                                  "\",\"Parameters\":{\"IsActive\":\"True\"}}");
    Seed("/identity/user", "{\"UserId\":\"" + AUser + "\",\"UserName\":\"" + AUserName + "\",\"Password\":\"pw\"," +
                               "\"AccountId\":\"" + AAccount + "\",\"FullName\":\"" + AUserName +
                               "\",\"Organisation\":\"" + AAccountName + "\",\"Parameters\":{\"IsActive\":\"True\"}}");
    return Seed("/identity/session", "{\"user\":\"" + AUser + "\"}", "session");
  }
  // The object's access list on the peer gets an entry for the organisation.
  void ShareWith(const std::string& AObject, const std::string& AOrganisation, int ARights) const {
    Seed("/security/acl", "{\"object\":\"" + AObject +
                              "\",\"type\":\"Quarn\",\"entries\":[{\"trustee_type\":\"ttOrganization\",\"trustee\":\"" +
                              AOrganisation + "\",\"rights\":" + std::to_string(ARights) + "}]}");
  }

  std::unique_ptr<TJSONObject> Call(const std::string& AMethod, const std::string& ASession,
                                    const std::string& ARest) const {
    return Answer(Server().Json(AMethod, "{\"SessionHandle\":" + Quoted(ASession) + "," + ARest + "}"));
  }
  // An add that must succeed; the GUID of its first record.
  std::string Added(const std::string& AMethod, const std::string& ASession, const std::string& ARecords) const {
    std::unique_ptr<TJSONObject> added = Call(AMethod, ASession, "\"Records\":[" + ARecords + "]");
    EXPECT_TRUE(FirstSucceeded(*added)) << AMethod << ": " << JSON::Stringify(*added);
    return FirstGUID(*added);
  }
  std::string NewName(const std::string& APrefix) { return APrefix + "-" + std::to_string(++shared_->Names); }

  std::string AddFolder(const std::string& ASession, bool AWithChildren) {
    const std::string guid =
        Added("AddZEN_Folders", ASession,
              "{\"HRID\":" + Quoted(NewName("Folder")) + ",\"FolderTypeGUID\":\"" + cGenericFolderType + "\"" +
                  (AWithChildren ? ",\"FolderParameters\":[{\"HRID\":\"Owner\",\"DefaultValue\":\"Acme\"},"
                                   "{\"HRID\":\"Site\",\"DefaultValue\":\"North\"}]"
                                 : "") +
                  "}");
    if (AWithChildren) AddPointer(ASession, guid);
    return guid;
  }
  void AddPointer(const std::string& ASession, const std::string& AObject) const {
    Added("AddZEN_AcquisitionPointers", ASession,
          "{\"GUID\":\"" + AObject + "\",\"SourceQuarnGUID\":\"" + cSourceStore + "\",\"SourceGUID\":\"" + AObject +
              "\",\"ObjectType\":1}");
  }
  // A new item with one revision (with two parameters); the item's GUID.
  std::string AddItem(const std::string& ASession, const std::string& AFolder) {
    return Added("AddZEN_Items", ASession,
                 "{\"HRID\":" + Quoted(NewName("ITEM")) + ",\"FolderGUID\":\"" + AFolder + "\",\"ContentTypeGUID\":\"" +
                     cComponentType + "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle +
                     "\",\"RevisionNamingSchemeGUID\":\"" + cNumericScheme +
                     "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"],\"RevisionParameters\":"
                     "[{\"HRID\":\"Colour\",\"ParameterValue\":\"red\"},{\"HRID\":\"Size\",\"ParameterValue\":\"4\"}]}]}");
  }
  // The item's revision with the revision ID (GUID and HRID).
  std::pair<std::string, std::string> RevisionOf(const std::string& ASession, const std::string& AItem,
                                                 const std::string& ARevisionId) const {
    std::unique_ptr<TJSONObject> got =
        Call("GetZEN_ItemRevisions", ASession,
             "\"Filter\":\"ItemGUID = '" + AItem + "' AND RevisionId = '" + ARevisionId + "'\"");
    if (Records(*got).Count() != 1) return {};
    return {Field(Records(*got), 0, "GUID"), Field(Records(*got), 0, "HRID")};
  }

  // An item X with two revisions and everything that may hang on them: each revision's
  // parameters and acquisition pointer, links to and from a second item Y with their
  // parameters, revision links from both revisions to Y's with theirs, a state change of the
  // second revision, and the first one released with a payload (data folder and file), an
  // image of the revision and one of the data file (and, being a component, its record).
  // Under "IDSClient" another organisation, which may read X, links its own item to X.
  TTree AddTree(const std::string& AFolder) {
    TTree t;
    t.Item = AddItem(Maker, AFolder);
    t.Other = AddItem(Maker, AFolder);
    const auto [r1, r1HRID] = RevisionOf(Maker, t.Item, "1");
    t.R1 = r1;
    t.R1HRID = r1HRID;
    t.OtherRevision = RevisionOf(Maker, t.Other, "1").first;
    t.R2 = Added("AddZEN_ItemRevisions", Maker,
                 "{\"ItemGUID\":\"" + t.Item + "\",\"RevisionId\":\"2\",\"RevisionIdLevels\":[\"2\"],"
                 "\"RevisionParameters\":[{\"HRID\":\"Colour\",\"ParameterValue\":\"blue\"}]}");
    if (t.R1.empty() || t.R2.empty() || t.OtherRevision.empty()) {
      ADD_FAILURE() << "the tree's revisions were not made";
      return t;
    }
    for (const auto& [parent, child] : {std::pair{t.Item, t.Other}, std::pair{t.Other, t.Item}})
      t.ItemLinks.push_back(Added("AddZEN_ItemLinks", Maker,
                                  "{\"HRID\":" + Quoted(NewName("Link")) + ",\"ParentItemGUID\":\"" + parent +
                                      "\",\"ChildItemGUID\":\"" + child +
                                      "\",\"LinkParameters\":[{\"HRID\":\"Quantity\",\"ParameterValue\":\"2\"}]}"));
    for (const std::string& parent : {t.R1, t.R2})
      t.RevisionLinks.push_back(Added("AddZEN_ItemRevisionLinks", Maker,
                                      "{\"HRID\":" + Quoted(NewName("RevisionLink")) + ",\"ParentItemRevisionGUID\":\"" +
                                          parent + "\",\"ChildItemRevisionGUID\":\"" + t.OtherRevision +
                                          "\",\"LinkParameters\":[{\"HRID\":\"Reference\",\"ParameterValue\":\"U1\"}]}"));
    for (const std::string& object : {t.Item, t.R1, t.R2}) AddPointer(Maker, object);
    Added("AddZEN_LifeCycleStateChanges", Maker,
          "{\"ItemRevisionGUID\":\"" + t.R2 + "\",\"LifeCycleStateTransitionGUID\":\"" + cReleaseTransition + "\"}");
    // The release of the first revision: a data folder, a file, the revision's image and the
    // file's.
    const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "image";
    const std::string releaseXML =
        "<?xml version=\"1.0\"?>\n<ReleaseItemRevision><ReleaseInfo><ItemRevisionGUID>" + t.R1 +
        "</ItemRevisionGUID><SessionHandle>" + Maker + "</SessionHandle><UpdateItemRevision><ZEN_ItemRevision><GUID>" +
        t.R1 + "</GUID><LifeCycleStateGUID>" + cReleasedState +
        "</LifeCycleStateGUID></ZEN_ItemRevision></UpdateItemRevision></ReleaseInfo></ReleaseItemRevision>\n";
    const THttpAnswer released = test_support::RequestLoopback(
        Server().Port, "POST", "/quarn/ReleaseItemRevision", "application/octet-stream",
        ClientZip(dir_, {{"Release.xml", releaseXML},
                         {"Files/Docs/pump.txt", "pump text\n"},
                         {"Files/Images/ItemRevision/x.png", png},
                         {"Files/Images/Docs/pump.txt/thumb.png", png}}));
    EXPECT_EQ(released.Body, "OK") << Server().Diagnostics();
    std::unique_ptr<TJSONObject> files = Call("GetZEN_DataFiles", Maker, "\"Filter\":\"OwnerGUID = '" + t.R1 + "'\"");
    for (int i = 0; i < Records(*files).Count(); ++i) t.DataFiles.push_back(Field(Records(*files), i, "GUID"));
    EXPECT_EQ(t.DataFiles.size(), 1u) << JSON::Stringify(*files);
    std::unique_ptr<TJSONObject> folders = Call("GetZEN_DataFolders", Maker, "\"Filter\":\"OwnerGUID = '" + t.R1 + "'\"");
    for (int i = 0; i < Records(*folders).Count(); ++i) t.DataFolders.push_back(Field(Records(*folders), i, "GUID"));
    EXPECT_FALSE(t.DataFolders.empty()) << JSON::Stringify(*folders);
    if (UnderIdentityServices()) {
      // The first revision's list, given to its data folders too: each folder holds a list of
      // its own at the security service.
      std::unique_ptr<TJSONObject> set = Answer(Server().Json(
          "ISSetACLEntries", "{\"SessionID\":" + Quoted(Maker) + ",\"ObjectID\":" + Quoted(t.R1) +
                                 ",\"ObjectType\":\"ItemRevision\",\"ApplyToChildren\":1,\"ACLEntries\":{\"Entries\":[{"
                                 "\"ObjectID\":" + Quoted(t.R1) + ",\"UserScopeMode\":2,\"UserScope\":\"" + cAcme +
                                 "\",\"AllowPermissions\":255}]}}"));
      const TJSONValue* result = set->Field("UpdateResult");
      EXPECT_TRUE(result && result->Kind() == TJSONKind::jsObject &&
                  JSONObjectToBoolean(result->AsObject(), "Success") == 1)
          << JSON::Stringify(*set);
      EXPECT_EQ(Stored({"", "ZEN_ACLCache", "ObjectGUID IN (" + SqlList(t.DataFolders) + ")"}),
                static_cast<int>(t.DataFolders.size()))
          << "each data folder has its list";
      // Evil may read X, and links its own item to it.
      ShareWith(t.Item, cEvil, 1);
      const std::string evilFolder = AddFolder(Eve, false);
      t.ForeignItem = AddItem(Eve, evilFolder);
      t.ForeignLink = Added("AddZEN_ItemLinks", Eve,
                            "{\"HRID\":" + Quoted(NewName("EvilLink")) + ",\"ParentItemGUID\":\"" + t.ForeignItem +
                                "\",\"ChildItemGUID\":\"" + t.Item +
                                "\",\"LinkParameters\":[{\"HRID\":\"Quantity\",\"ParameterValue\":\"9\"}]}");
      t.ItemLinks.push_back(t.ForeignLink);
    }
    // Every kind of row is there before the delete.
    const std::vector<TLeftover> rows = ItemRows(t);
    const std::vector<int> before = StoredCounts(rows);
    for (size_t i = 0; i < rows.size(); ++i) {
      if (UnderIdentityServices() || rows[i].Table != "ZEN_ACLCache") {
        EXPECT_GT(before[i], 0) << "before the delete: " << rows[i].Kind;
      }
    }
    EXPECT_GT(StoredFiles(t.R1, t.R1HRID, t.DataFiles), 0) << "before the delete: stored files";
    return t;
  }

  // The rows of deleted revisions.
  static std::vector<TLeftover> RevisionRows(const std::vector<std::string>& ARevisions,
                                             const std::vector<std::string>& ARevisionLinks) {
    const std::string in = SqlList(ARevisions);
    std::vector<TLeftover> rows = {
        {"revisions", "ZEN_ItemRevision", "GUID IN (" + in + ")"},
        {"revision parameters", "ZEN_ItemRevisionParameter", "ItemRevisionGUID IN (" + in + ")"},
        {"state changes", "ZEN_LifeCycleStateChange", "ItemRevisionGUID IN (" + in + ")"},
        {"revision links", "ZEN_ItemRevisionLink",
         "ParentItemRevisionGUID IN (" + in + ") OR ChildItemRevisionGUID IN (" + in + ")"},
        {"revision link parameters", "ZEN_ItemRevisionLinkParameter",
         "ItemRevisionLinkGUID IN (" + SqlList(ARevisionLinks) + ")"},
        {"acquisition pointers", "ZEN_AcquisitionPointer", "GUID IN (" + in + ")"},
        // The access lists the security service keeps in the store for them (none under
        // "None").
        {"revision access lists", "ZEN_ACLCache", "ObjectGUID IN (" + in + ")"},
    };
    return rows;
  }
  // The rows of a deleted item's tree (with those of its revisions).
  static std::vector<TLeftover> ItemRows(const TTree& ATree) {
    std::vector<TLeftover> rows = RevisionRows({ATree.R1, ATree.R2}, ATree.RevisionLinks);
    const std::string in = SqlList({ATree.R1, ATree.R2});
    rows.push_back({"items", "ZEN_Item", "GUID = '" + ATree.Item + "'"});
    rows.push_back({"revisions of the item", "ZEN_ItemRevision", "ItemGUID = '" + ATree.Item + "'"});
    rows.push_back({"data folders", "ZEN_DataFolder", "OwnerGUID IN (" + in + ")"});
    rows.push_back({"data files", "ZEN_DataFile", "OwnerGUID IN (" + in + ")"});
    rows.push_back({"component records", "ZEN_Component", "GUID IN (" + in + ")"});
    rows.push_back({"item links", "ZEN_ItemLink",
                    "ParentItemGUID = '" + ATree.Item + "' OR ChildItemGUID = '" + ATree.Item + "'"});
    rows.push_back({"item link parameters", "ZEN_ItemLinkParameter", "ItemLinkGUID IN (" + SqlList(ATree.ItemLinks) + ")"});
    rows.push_back({"item acquisition pointer", "ZEN_AcquisitionPointer", "GUID = '" + ATree.Item + "'"});
    // The item's access list and those of the first revision's data folders.
    std::vector<std::string> listed = ATree.DataFolders;
    listed.push_back(ATree.Item);
    rows.push_back({"item and data folder access lists", "ZEN_ACLCache", "ObjectGUID IN (" + SqlList(listed) + ")"});
    return rows;
  }

  // How many rows of each kind the store holds (-1 where the store could not be asked), in
  // one script for the embedded store.
  std::vector<int> StoredCounts(const std::vector<TLeftover>& ALeftovers) const {
    std::vector<int> counts(ALeftovers.size(), -1);
    if (Engine() == TEngine::MySQL) {
      for (size_t i = 0; i < ALeftovers.size(); ++i) {
        const std::string sql = "SELECT COUNT(*) FROM `" + account_.Database + "`." + ALeftovers[i].Table + " WHERE " +
                                ALeftovers[i].Condition;
        try {
          const std::vector<std::string> rows = Database().QueryAsRoot(sql);
          if (!rows.empty()) counts[i] = std::atoi(rows[0].c_str());
        } catch (const std::exception& e) {
          ADD_FAILURE() << sql << ": " << e.what();
        }
      }
      return counts;
    }
    std::string script;
    for (size_t i = 0; i < ALeftovers.size(); ++i) {
      // The embedded store keeps the access lists in ACLDATA.
      const std::string table = ALeftovers[i].Table == "ZEN_ACLCache" ? "ACLDATA" : ALeftovers[i].Table;
      script += "SELECT 'ROWS" + std::to_string(i) + "=' || COUNT(*) FROM " + table + " WHERE " +
                ALeftovers[i].Condition + ";\n";
    }
    std::string output;
    if (!Server().RunStoreScript(script, output)) {
      ADD_FAILURE() << script << output;
      return counts;
    }
    for (size_t i = 0; i < ALeftovers.size(); ++i) {
      const std::string label = "ROWS" + std::to_string(i) + "=";
      const size_t at = output.find(label);
      if (at != std::string::npos) counts[i] = std::atoi(output.c_str() + at + label.size());
    }
    return counts;
  }
  int Stored(const TLeftover& ALeftover) const { return StoredCounts({ALeftover}).at(0); }
  // Files of the local file store that belong to the revision: its payload, its images and
  // those of its data files.
  int StoredFiles(const std::string& ARevision, const std::string& AHRID,
                  const std::vector<std::string>& ADataFiles) const {
    int n = 0;
    for (const auto& [path, bytes] : test_support::FilesUnder(Server().Data + "/Data/Files")) {
      bool mine = path.rfind("ItemRevisions/" + AHRID + "/", 0) == 0 ||
                  path.rfind("Images/ItemRevisions/" + ARevision + "/", 0) == 0;
      for (const std::string& file : ADataFiles) mine = mine || path.rfind("Images/DataFiles/" + file + "/", 0) == 0;
      n += mine ? 1 : 0;
    }
    return n;
  }

  // Each kind of row the route left; a line for the record of what each caller leaves.
  void ExpectNoneLeft(const std::string& ARoute, const std::vector<TLeftover>& ARows, int AFiles = 0) {
    std::string left;
    const std::vector<int> counts = StoredCounts(ARows);
    for (size_t i = 0; i < ARows.size(); ++i) {
      EXPECT_EQ(counts[i], 0) << ARoute << ": " << ARows[i].Kind << " left";
      if (counts[i] != 0) left += " " + ARows[i].Kind + "=" + std::to_string(counts[i]) + ";";
    }
    EXPECT_EQ(AFiles, 0) << ARoute << ": stored files left";
    // The delete took them: the start's upkeep, which removes what earlier deletes left,
    // found nothing of them.
    EXPECT_EQ(Server().AppLogs().find("whose owner was gone"), std::string::npos) << ARoute;
    if (AFiles != 0) left += " stored files=" + std::to_string(AFiles) + ";";
    std::printf("[leftovers] %s %s %s:%s\n", Engine() == TEngine::MySQL ? "mariadb" : "firebird",
                Caller() == TCaller::None ? "None" : Caller() == TCaller::User ? "user" : "admin", ARoute.c_str(),
                left.empty() ? " none" : left.c_str());
  }

  std::string DeleteBySoap(const std::string& AMethod, const std::string& AGUID) const {
    return Server()
        .Soap("<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
              "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><" + AMethod +
              "><GUIDList><string>" + AGUID + "</string></GUIDList><SessionHandle>" + Deleter + "</SessionHandle></" +
              AMethod + "></soap:Body></soap:Envelope>")
        .Body;
  }
  std::string DeleteByScript(const std::string& AMethod, const std::string& AGUID) const {
    const std::string script =
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ExecuteScript><SessionHandle>" + Deleter +
        "</SessionHandle><AtomicGroups><Group><HRID>g</HRID><Commands><Command><Operation>" + AMethod +
        "</Operation><GUIDList><GUID>" + AGUID + "</GUID></GUIDList></Command></Commands></Group></AtomicGroups>"
        "</ExecuteScript>\n";
    return test_support::RequestLoopback(Server().Port, "POST", "/quarn/ExecuteScript", "application/zip",
                                         ClientZip(dir_, {{"ExecuteScript.xml", script}}))
        .Body;
  }
  std::unique_ptr<TJSONObject> DeleteByJson(const std::string& AMethod, const std::string& AGUID) const {
    return Call(AMethod, Deleter, "\"GUIDList\":[\"" + AGUID + "\"]");
  }

  static inline test_support::TCaseServers<std::tuple<TEngine, TCaller>, TCallerServer> servers_;
  TCallerServer* shared_ = nullptr;
  test_support::TMariaDBStoreAccount account_;
  std::string Maker, Deleter, Eve;
  TempDir dir_{"quarn-deleted-owners-"};
};

// An item deleted by each route takes its whole tree with it.
TEST_P(DeletedOwnersApacheTest, AnItemGoesWithEverythingThatHangsOnIt) {
  const std::string folder = AddFolder(Maker, false);
  ASSERT_FALSE(folder.empty());
  for (const char* routeName : {"DeleteZEN_Items by JSON", "DeleteZEN_Items by SOAP", "DeleteZEN_Items in a script"}) {
    const std::string route = routeName;
    SCOPED_TRACE(route);
    const TTree t = AddTree(folder);
    ASSERT_FALSE(t.R1.empty());
    if (route.find("JSON") != std::string::npos) {
      std::unique_ptr<TJSONObject> deleted = DeleteByJson("DeleteZEN_Items", t.Item);
      ASSERT_TRUE(FirstSucceeded(*deleted)) << JSON::Stringify(*deleted);
    } else if (route.find("SOAP") != std::string::npos) {
      const std::string answer = DeleteBySoap("DeleteZEN_Items", t.Item);
      ASSERT_NE(answer.find("<Success>true</Success>"), std::string::npos) << answer;
      ASSERT_EQ(answer.find("<Success>false</Success>"), std::string::npos) << answer;
    } else {
      const std::string answer = DeleteByScript("DeleteZEN_Items", t.Item);
      ASSERT_NE(answer.find("<Success>true</Success>"), std::string::npos) << answer;
      ASSERT_EQ(answer.find("<Success>false</Success>"), std::string::npos) << answer;
    }
    ExpectNoneLeft(route, ItemRows(t), StoredFiles(t.R1, t.R1HRID, t.DataFiles));
    // The other item and its own rows stay.
    std::unique_ptr<TJSONObject> other = Call("GetZEN_Items", Maker, "\"Filter\":\"GUID = '" + t.Other + "'\"");
    EXPECT_EQ(Records(*other).Count(), 1) << JSON::Stringify(*other);
    EXPECT_EQ(Stored({"", "ZEN_ItemRevision", "GUID = '" + t.OtherRevision + "'"}), 1);
  }
}

// A revision deleted takes its own rows; the last one takes its item and the item's links.
TEST_P(DeletedOwnersApacheTest, ARevisionGoesWithItsRowsAndTheLastOneWithItsItem) {
  const std::string folder = AddFolder(Maker, false);
  ASSERT_FALSE(folder.empty());
  const TTree t = AddTree(folder);
  ASSERT_FALSE(t.R2.empty());
  std::unique_ptr<TJSONObject> first = DeleteByJson("DeleteZEN_ItemRevisions", t.R2);
  ASSERT_TRUE(FirstSucceeded(*first)) << JSON::Stringify(*first);
  ExpectNoneLeft("DeleteZEN_ItemRevisions (one of two)", RevisionRows({t.R2}, {t.RevisionLinks[1]}));
  EXPECT_EQ(Stored({"", "ZEN_Item", "GUID = '" + t.Item + "'"}), 1) << "the item stays with its first revision";
  std::unique_ptr<TJSONObject> last = DeleteByJson("DeleteZEN_ItemRevisions", t.R1);
  ASSERT_TRUE(FirstSucceeded(*last)) << JSON::Stringify(*last);
  ExpectNoneLeft("DeleteZEN_ItemRevisions (the last)", ItemRows(t), StoredFiles(t.R1, t.R1HRID, t.DataFiles));
}

// A link goes with its parameters; a folder with its parameters and acquisition pointer, by
// either delete method.
TEST_P(DeletedOwnersApacheTest, ALinkAndAFolderGoWithTheirRows) {
  const std::string folder = AddFolder(Maker, false);
  const std::string x = AddItem(Maker, folder), y = AddItem(Maker, folder);
  const std::string link = Added("AddZEN_ItemLinks", Maker,
                                 "{\"HRID\":\"L\",\"ParentItemGUID\":\"" + x + "\",\"ChildItemGUID\":\"" + y +
                                     "\",\"LinkParameters\":[{\"HRID\":\"Quantity\",\"ParameterValue\":\"2\"},"
                                     "{\"HRID\":\"Unit\",\"ParameterValue\":\"pcs\"}]}");
  ASSERT_FALSE(link.empty());
  std::unique_ptr<TJSONObject> deleted = DeleteByJson("DeleteZEN_ItemLinks", link);
  ASSERT_TRUE(FirstSucceeded(*deleted)) << JSON::Stringify(*deleted);
  ExpectNoneLeft("DeleteZEN_ItemLinks", {{"item links", "ZEN_ItemLink", "GUID = '" + link + "'"},
                                          {"item link parameters", "ZEN_ItemLinkParameter", "ItemLinkGUID = '" + link + "'"}});

  for (const char* methodName : {"DeleteZEN_Folders", "DeleteZEN_Folder"}) {
    const std::string method = methodName;
    const std::string doomed = AddFolder(Maker, true);
    ASSERT_FALSE(doomed.empty());
    std::unique_ptr<TJSONObject> gone =
        method == "DeleteZEN_Folder" ? Call(method, Deleter, "\"FolderGUID\":\"" + doomed + "\"")
                                     : DeleteByJson(method, doomed);
    ASSERT_TRUE(test_support::Succeeded(*gone)) << JSON::Stringify(*gone);
    ExpectNoneLeft(method, {{"folders", "ZEN_Folder", "GUID = '" + doomed + "'"},
                            {"folder parameters", "ZEN_FolderParameter", "FolderGUID = '" + doomed + "'"},
                            {"acquisition pointers", "ZEN_AcquisitionPointer", "GUID = '" + doomed + "'"}});
  }
}

// A lifecycle definition and a revision naming scheme go with their parts; the access lists
// of the definition, of its transitions (shared for use like it) and of the scheme go with
// them, and a transition an update of its definition leaves out takes its own.
TEST_P(DeletedOwnersApacheTest, ADefinitionAndASchemeGoWithTheirParts) {
  const std::string definition = Added(
      "AddZEN_LifeCycleDefinitions", Maker,
      "{\"HRID\":" + Quoted(NewName("Lifecycle")) +
          ",\"Stages\":[{\"HRID\":\"Work\",\"StageIndex\":0,\"States\":[{\"HRID\":\"Open\",\"StateIndex\":0},"
          "{\"HRID\":\"Closed\",\"StateIndex\":1}]}],\"StateTransitions\":[{\"HRID\":\"Close\","
          "\"LifeCycleStateBeforeGUID\":\"Open\",\"LifeCycleStateAfterGUID\":\"Closed\",\"TransitionIndex\":0},"
          "{\"HRID\":\"Reopen\",\"LifeCycleStateBeforeGUID\":\"Closed\",\"LifeCycleStateAfterGUID\":\"Open\","
          "\"TransitionIndex\":1}],"
          "\"ContentTypeLinks\":[{\"ContentTypeGUID\":\"" + std::string(cComponentType) + "\"}]}");
  ASSERT_FALSE(definition.empty());
  std::unique_ptr<TJSONObject> transitions =
      Call("GetZEN_LifeCycleStateTransitions", Maker, "\"Filter\":\"LifeCycleDefinitionGUID = '" + definition + "'\"");
  std::map<std::string, int> index;
  for (int i = 0; i < Records(*transitions).Count(); ++i) index[Field(Records(*transitions), i, "HRID")] = i;
  ASSERT_EQ(index.size(), 2u) << JSON::Stringify(*transitions);
  ASSERT_TRUE(index.count("Close") && index.count("Reopen")) << JSON::Stringify(*transitions);
  const auto transition = [&](const char* AHRID, const char* AField) {
    return Field(Records(*transitions), index[AHRID], AField);
  };
  const std::string close = transition("Close", "GUID"), reopen = transition("Reopen", "GUID");
  const TLeftover reopenList{"the left-out transition's access list", "ZEN_ACLCache", "ObjectGUID = '" + reopen + "'"};
  const TLeftover closeList{"the kept transition's access list", "ZEN_ACLCache", "ObjectGUID = '" + close + "'"};
  if (UnderIdentityServices()) {
    EXPECT_GT(Stored(reopenList), 0) << "each transition is shared for use";
    EXPECT_GT(Stored(closeList), 0) << "each transition is shared for use";
  }
  // An update that leaves Reopen out deletes it, with its list; Close and its list stay.
  std::unique_ptr<TJSONObject> updated = Call(
      "UpdateZEN_LifeCycleDefinitions", Deleter,
      "\"Records\":[{\"GUID\":\"" + definition + "\",\"HRID\":" + Quoted(NewName("Lifecycle")) +
          ",\"StateTransitions\":[{\"GUID\":\"" + close + "\",\"HRID\":\"Close\",\"LifeCycleStateBeforeGUID\":\"" +
          transition("Close", "LifeCycleStateBeforeGUID") + "\",\"LifeCycleStateAfterGUID\":\"" +
          transition("Close", "LifeCycleStateAfterGUID") + "\",\"TransitionIndex\":0}]}]");
  ASSERT_TRUE(FirstSucceeded(*updated)) << JSON::Stringify(*updated);
  ExpectNoneLeft("UpdateZEN_LifeCycleDefinitions",
                 {{"the left-out transition", "ZEN_LifeCycleStateTransition", "GUID = '" + reopen + "'"}, reopenList});
  EXPECT_EQ(Stored({"", "ZEN_LifeCycleStateTransition", "GUID = '" + close + "'"}), 1);
  if (UnderIdentityServices()) {
    EXPECT_GT(Stored(closeList), 0) << "the kept transition keeps its list";
  }
  const std::vector<std::string> listed = {definition, close, reopen};
  std::unique_ptr<TJSONObject> deleted = DeleteByJson("DeleteZEN_LifeCycleDefinitions", definition);
  ASSERT_TRUE(FirstSucceeded(*deleted)) << JSON::Stringify(*deleted);
  ExpectNoneLeft("DeleteZEN_LifeCycleDefinitions",
                 {{"stages", "ZEN_LifeCycleStage", "LifeCycleDefinitionGUID = '" + definition + "'"},
                  {"states", "ZEN_LifeCycleState", "LifeCycleDefinitionGUID = '" + definition + "'"},
                  {"transitions", "ZEN_LifeCycleStateTransition", "LifeCycleDefinitionGUID = '" + definition + "'"},
                  {"content-type links", "ZEN_ContentTypeLink", "ObjectGUID = '" + definition + "'"},
                  // The grants of the definition and its transitions.
                  {"access lists", "ZEN_ACLCache", "ObjectGUID IN (" + SqlList(listed) + ")"}});

  const std::string scheme = Added(
      "AddZEN_RevisionNamingSchemes", Maker,
      "{\"HRID\":" + Quoted(NewName("Scheme")) +
          ",\"ItemRevisionSeparator\":\"-\",\"Levels\":[{\"HRID\":\"Major\",\"LevelIndex\":0,\"LevelSequence\":\"A-Z\","
          "\"LevelSeparator\":\"\",\"MinimumWidth\":1},{\"HRID\":\"Minor\",\"LevelIndex\":1,\"LevelSequence\":\"1-9\","
          "\"LevelSeparator\":\".\",\"MinimumWidth\":1}],\"ContentTypeLinks\":[{\"ContentTypeGUID\":\"" +
          std::string(cComponentType) + "\"}]}");
  ASSERT_FALSE(scheme.empty());
  const TLeftover schemeList{"access lists", "ZEN_ACLCache", "ObjectGUID = '" + scheme + "'"};
  if (UnderIdentityServices()) {
    EXPECT_GT(Stored(schemeList), 0) << "the scheme is shared for use";
  }
  deleted = DeleteByJson("DeleteZEN_RevisionNamingSchemes", scheme);
  ASSERT_TRUE(FirstSucceeded(*deleted)) << JSON::Stringify(*deleted);
  ExpectNoneLeft("DeleteZEN_RevisionNamingSchemes",
                 {{"levels", "ZEN_RevisionNameLevel", "RevisionNamingSchemeGUID = '" + scheme + "'"},
                  {"content-type links", "ZEN_ContentTypeLink", "ObjectGUID = '" + scheme + "'"}, schemeList});
}

// Under "IDSClient": an item holding a revision of another organisation that its owner may not
// delete, or a folder holding another organisation's item, is not deleted at all (a delete
// that answered success would leave that revision or item without its owner); nothing of it
// goes.
TEST_P(DeletedOwnersApacheTest, AnOwnerWithAnotherOrganisationsChildIsRefusedWhole) {
  if (!UnderIdentityServices()) GTEST_SKIP() << "only callers of one organisation among others";
  const std::string folder = AddFolder(Maker, false);
  const std::string item = AddItem(Maker, folder);
  ASSERT_FALSE(item.empty());
  // Evil may read the item and add to it.
  ShareWith(item, cEvil, 1 | 4);
  const std::string foreign = Added("AddZEN_ItemRevisions", Eve,
                                    "{\"ItemGUID\":\"" + item + "\",\"RevisionId\":\"9\",\"RevisionIdLevels\":[\"9\"],"
                                    "\"RevisionParameters\":[{\"HRID\":\"Colour\",\"ParameterValue\":\"black\"}]}");
  ASSERT_FALSE(foreign.empty());
  std::unique_ptr<TJSONObject> deleted = DeleteByJson("DeleteZEN_Items", item);
  EXPECT_FALSE(FirstSucceeded(*deleted)) << JSON::Stringify(*deleted);
  EXPECT_EQ(Stored({"", "ZEN_Item", "GUID = '" + item + "'"}), 1);
  EXPECT_EQ(Stored({"", "ZEN_ItemRevision", "ItemGUID = '" + item + "'"}), 2);
  EXPECT_EQ(Stored({"", "ZEN_ItemRevisionParameter", "ItemRevisionGUID = '" + foreign + "'"}), 1);

  // A folder holding an item of Evil's that its owner cannot see.
  const std::string shared = AddFolder(Maker, true);
  ShareWith(shared, cEvil, 1 | 4);
  const std::string evilItem = AddItem(Eve, shared);
  ASSERT_FALSE(evilItem.empty());
  std::unique_ptr<TJSONObject> folderGone = DeleteByJson("DeleteZEN_Folders", shared);
  EXPECT_FALSE(FirstSucceeded(*folderGone)) << JSON::Stringify(*folderGone);
  EXPECT_EQ(FirstMessage(*folderGone), "Cannot delete folder. It contains items.") << JSON::Stringify(*folderGone);
  EXPECT_EQ(Stored({"", "ZEN_Folder", "GUID = '" + shared + "'"}), 1);
  EXPECT_EQ(Stored({"", "ZEN_FolderParameter", "FolderGUID = '" + shared + "'"}), 2);
}

// An add whose owner the store does not hold (never made, or deleted before) is refused
// under every access control, and stores nothing: a link whose parent is gone, or whose child
// in this store is (or is another organisation's, or the link's own parent), an acquisition
// pointer of no object or of an object pointers never hang on (a revision link), a state
// change or a revision of a gone owner. A pointer of an item link is an owned row like the
// others and is kept, and so is a link to a child in another server's store.
TEST_P(DeletedOwnersApacheTest, AnAddWhoseOwnerIsGoneIsRefusedAndStoresNothing) {
  const std::string folder = AddFolder(Maker, false);
  const std::string x = AddItem(Maker, folder), y = AddItem(Maker, folder);
  const std::string xRevision = RevisionOf(Maker, x, "1").first, yRevision = RevisionOf(Maker, y, "1").first;
  ASSERT_FALSE(xRevision.empty() || yRevision.empty());
  const std::string link = Added("AddZEN_ItemLinks", Maker,
                                 "{\"HRID\":" + Quoted(NewName("Link")) + ",\"ParentItemGUID\":\"" + x +
                                     "\",\"ChildItemGUID\":\"" + y + "\"}");
  const std::string revisionLink =
      Added("AddZEN_ItemRevisionLinks", Maker,
            "{\"HRID\":" + Quoted(NewName("RevisionLink")) + ",\"ParentItemRevisionGUID\":\"" + xRevision +
                "\",\"ChildItemRevisionGUID\":\"" + yRevision + "\"}");
  ASSERT_FALSE(link.empty() || revisionLink.empty());
  AddPointer(Maker, link);
  // An item made and deleted again, and GUIDs no row ever had.
  const std::string deleted = AddItem(Maker, folder);
  const std::string deletedRevision = RevisionOf(Maker, deleted, "1").first;
  ASSERT_FALSE(deletedRevision.empty());
  std::unique_ptr<TJSONObject> gone = DeleteByJson("DeleteZEN_Items", deleted);
  ASSERT_TRUE(FirstSucceeded(*gone)) << JSON::Stringify(*gone);
  const std::string never = "DE1E0000-0000-4000-8000-00000000FF01";
  const std::string neverRevision = "DE1E0000-0000-4000-8000-00000000FF02";

  struct TCase {
    std::string Name, Method, Record, Table, Condition;
    std::string Message = {};  // the refusal's whole text, where the case says it
  };
  const auto itemLink = [&](const std::string& AParent) {
    const std::string guid = CreateGUIDString();
    return TCase{"an item link of " + AParent, "AddZEN_ItemLinks",
                 "{\"GUID\":\"" + guid + "\",\"HRID\":" + Quoted(NewName("Link")) + ",\"ParentItemGUID\":\"" + AParent +
                     "\",\"ChildItemGUID\":\"" + y + "\",\"LinkParameters\":[{\"HRID\":\"Quantity\",\"ParameterValue\":\"1\"}]}",
                 "ZEN_ItemLink", "GUID = '" + guid + "'"};
  };
  const auto revisionLinkOf = [&](const std::string& AParent) {
    const std::string guid = CreateGUIDString();
    return TCase{"a revision link of " + AParent, "AddZEN_ItemRevisionLinks",
                 "{\"GUID\":\"" + guid + "\",\"HRID\":" + Quoted(NewName("RevisionLink")) +
                     ",\"ParentItemRevisionGUID\":\"" + AParent + "\",\"ChildItemRevisionGUID\":\"" + yRevision + "\"}",
                 "ZEN_ItemRevisionLink", "GUID = '" + guid + "'"};
  };
  const auto pointerOf = [&](const std::string& AObject) {
    return TCase{"a pointer of " + AObject, "AddZEN_AcquisitionPointers",
                 "{\"GUID\":\"" + AObject + "\",\"SourceQuarnGUID\":\"" + cSourceStore + "\",\"SourceGUID\":\"" +
                     AObject + "\",\"ObjectType\":1}",
                 "ZEN_AcquisitionPointer", "GUID = '" + AObject + "'"};
  };
  // A link from x (or its revision) to the child given, in the child store given.
  const auto linkTo = [&](const std::string& AName, bool AItems, const std::string& AChild,
                          const std::string& AChildStore = {}) {
    const std::string guid = CreateGUIDString();
    const std::string ends = AItems ? "\"ParentItemGUID\":\"" + x + "\",\"ChildItemGUID\":\"" + AChild + "\""
                                    : "\"ParentItemRevisionGUID\":\"" + xRevision + "\",\"ChildItemRevisionGUID\":\"" +
                                          AChild + "\"";
    return TCase{AName,
                 AItems ? "AddZEN_ItemLinks" : "AddZEN_ItemRevisionLinks",
                 "{\"GUID\":\"" + guid + "\",\"HRID\":" + Quoted(NewName("Link")) + "," + ends +
                     (AChildStore.empty() ? "" : ",\"ChildQuarnGUID\":\"" + AChildStore + "\"") + "}",
                 AItems ? "ZEN_ItemLink" : "ZEN_ItemRevisionLink",
                 "GUID = '" + guid + "'",
                 AItems ? "Invalid or deleted Item." : "Invalid or deleted Item Revision."};
  };
  std::vector<TCase> cases = {
      itemLink(never),
      itemLink(deleted),
      revisionLinkOf(neverRevision),
      revisionLinkOf(deletedRevision),
      linkTo("an item link to an item that never was", true, never),
      linkTo("an item link to a deleted item", true, deleted),
      linkTo("an item link to its own parent", true, x),
      linkTo("a revision link to a revision that never was", false, neverRevision),
      linkTo("a revision link to a deleted revision", false, deletedRevision),
      linkTo("a revision link to its own parent", false, xRevision),
      pointerOf(never),
      pointerOf(deleted),
      {"a state change of a deleted revision", "AddZEN_LifeCycleStateChanges",
       "{\"ItemRevisionGUID\":\"" + deletedRevision + "\",\"LifeCycleStateTransitionGUID\":\"" + cReleaseTransition +
           "\"}",
       "ZEN_LifeCycleStateChange", "ItemRevisionGUID = '" + deletedRevision + "'"},
      {"a revision of a deleted item", "AddZEN_ItemRevisions",
       "{\"ItemGUID\":\"" + deleted + "\",\"RevisionId\":\"2\",\"RevisionIdLevels\":[\"2\"]}", "ZEN_ItemRevision",
       "ItemGUID = '" + deleted + "'"},
  };
  if (UnderIdentityServices()) {
    // Another organisation's item and revision, which Maker may not read: refused as ones
    // that never were, in the same words.
    const std::string hidden = AddItem(Eve, AddFolder(Eve, false));
    const std::string hiddenRevision = RevisionOf(Eve, hidden, "1").first;
    ASSERT_FALSE(hiddenRevision.empty());
    cases.push_back(linkTo("an item link to another organisation's item", true, hidden));
    cases.push_back(linkTo("a revision link to another organisation's revision", false, hiddenRevision));
  }
  for (const TCase& c : cases) {
    std::unique_ptr<TJSONObject> added = Call(c.Method, Maker, "\"Records\":[" + c.Record + "]");
    EXPECT_FALSE(FirstSucceeded(*added)) << c.Name << ": " << JSON::Stringify(*added);
    EXPECT_EQ(FirstMessage(*added).rfind("Invalid ", 0), 0u) << c.Name << ": " << JSON::Stringify(*added);
    if (!c.Message.empty()) {
      EXPECT_EQ(FirstMessage(*added), c.Message) << c.Name;
    }
    EXPECT_EQ(Stored({c.Name, c.Table, c.Condition}), 0) << c.Name << " was stored";
  }
  // A child in another server's store is not looked for here.
  for (const TCase& c : {linkTo("an item link into another store", true, never, cSourceStore),
                         linkTo("a revision link into another store", false, neverRevision, cSourceStore)}) {
    std::unique_ptr<TJSONObject> added = Call(c.Method, Maker, "\"Records\":[" + c.Record + "]");
    EXPECT_TRUE(FirstSucceeded(*added)) << c.Name << ": " << JSON::Stringify(*added);
    EXPECT_EQ(Stored({c.Name, c.Table, c.Condition}), 1) << c.Name << " was not stored";
  }
  // What hangs on owners that are there stays: a revision link's pointer is added too.
  {
    std::unique_ptr<TJSONObject> added =
        Call("AddZEN_AcquisitionPointers", Maker, "\"Records\":[" + pointerOf(revisionLink).Record + "]");
    EXPECT_TRUE(FirstSucceeded(*added)) << JSON::Stringify(*added);
  }
  EXPECT_EQ(Stored({"", "ZEN_AcquisitionPointer", "GUID = '" + revisionLink + "'"}), 1) << "the revision link's pointer";
  EXPECT_EQ(Stored({"", "ZEN_AcquisitionPointer", "GUID = '" + link + "'"}), 1) << "the item link's pointer";
  EXPECT_EQ(Stored({"", "ZEN_ItemLink", "GUID = '" + link + "'"}), 1);
  EXPECT_EQ(Stored({"", "ZEN_ItemRevisionLink", "GUID = '" + revisionLink + "'"}), 1);
}

// Adds and moves racing the delete of what holds them, at every depth: revisions and their
// item, items and their folder, revision links on a revision and pointers on a revision link
// while the item is deleted, item links to an item being deleted as their child, items and
// folders moved into a folder being deleted. Whichever
// comes first, nothing stays without its holder: each add either finds it (which its delete
// then takes along, refuses or waits for), or is refused.
TEST_P(DeletedOwnersApacheTest, WhatIsAddedWhileItsHolderIsDeletedDoesNotOutliveIt) {
  const std::string folder = AddFolder(Maker, false);
  const std::string other = AddItem(Maker, folder);
  const std::string otherRevision = RevisionOf(Maker, other, "1").first;
  ASSERT_FALSE(otherRevision.empty());
  constexpr int cRounds = 6;
  constexpr int cAddsPerRound = 4;
  // One round's objects: what its delete names, the owners the adds name (an add's own, or
  // the one of all), and what the adds move.
  struct TRound {
    std::string Deleted;
    std::vector<std::string> Owners;
    std::vector<std::string> Moved;
    const std::string& Owner(int AIndex) const { return Owners[static_cast<size_t>(AIndex) % Owners.size()]; }
  };
  struct TKind {
    std::string Name;
    std::function<TRound()> MakeRound;
    std::function<std::string(const TRound&, int)> AddRecords;  // the add's members
    std::string AddMethod, DeleteMethod, OwnerTable, ChildTable, ChildColumn;
  };
  const auto itemRound = [&] { return TRound{AddItem(Maker, folder), {}, {}}; };
  const auto folderRound = [&] { return TRound{AddFolder(Maker, false), {}, {}}; };
  const std::vector<TKind> kinds = {
      {"revisions left without their item after racing deletes",
       [&] {
         TRound r = itemRound();
         r.Owners = {r.Deleted};
         return r;
       },
       [](const TRound& ARound, int AIndex) {
         const std::string id = std::to_string(AIndex + 2);
         return "\"Records\":[{\"ItemGUID\":\"" + ARound.Owner(AIndex) + "\",\"RevisionId\":\"" + id +
                "\",\"RevisionIdLevels\":[\"" + id + "\"]}]";
       },
       "AddZEN_ItemRevisions", "DeleteZEN_Items", "ZEN_Item", "ZEN_ItemRevision", "ItemGUID"},
      {"items left without their folder after racing deletes",
       [&] {
         TRound r = folderRound();
         r.Owners = {r.Deleted};
         return r;
       },
       [](const TRound& ARound, int AIndex) {
         return "\"Records\":[{\"HRID\":" + Quoted("RACE-" + ARound.Deleted.substr(0, 8) + "-" + std::to_string(AIndex)) +
                ",\"FolderGUID\":\"" + ARound.Owner(AIndex) + "\",\"ContentTypeGUID\":\"" + cComponentType +
                "\",\"LifeCycleDefinitionGUID\":\"" + cLifeCycle + "\",\"RevisionNamingSchemeGUID\":\"" +
                cNumericScheme + "\",\"Revisions\":[{\"RevisionId\":\"1\",\"RevisionIdLevels\":[\"1\"]}]}]";
       },
       "AddZEN_Items", "DeleteZEN_Folders", "ZEN_Folder", "ZEN_Item", "FolderGUID"},
      {"revision links left without their revision after racing deletes of its item",
       [&] {
         TRound r = itemRound();
         r.Owners = {RevisionOf(Maker, r.Deleted, "1").first};
         return r;
       },
       [&](const TRound& ARound, int AIndex) {
         return "\"Records\":[{\"HRID\":" + Quoted("RL-" + ARound.Deleted.substr(0, 8) + "-" + std::to_string(AIndex)) +
                ",\"ParentItemRevisionGUID\":\"" + ARound.Owner(AIndex) + "\",\"ChildItemRevisionGUID\":\"" +
                otherRevision + "\",\"LinkParameters\":[{\"HRID\":\"Reference\",\"ParameterValue\":\"U1\"}]}]";
       },
       "AddZEN_ItemRevisionLinks", "DeleteZEN_Items", "ZEN_ItemRevision", "ZEN_ItemRevisionLink",
       "ParentItemRevisionGUID"},
      {"item links left naming a child item deleted meanwhile",
       [&] {
         TRound r = itemRound();
         r.Owners = {r.Deleted};
         return r;
       },
       [&](const TRound& ARound, int AIndex) {
         return "\"Records\":[{\"HRID\":" + Quoted("IL-" + ARound.Deleted.substr(0, 8) + "-" + std::to_string(AIndex)) +
                ",\"ParentItemGUID\":\"" + other + "\",\"ChildItemGUID\":\"" + ARound.Owner(AIndex) + "\"}]";
       },
       "AddZEN_ItemLinks", "DeleteZEN_Items", "ZEN_Item", "ZEN_ItemLink", "ChildItemGUID"},
      {"pointers left without their revision link after racing deletes of its item",
       [&] {
         TRound r = itemRound();
         const std::string revision = RevisionOf(Maker, r.Deleted, "1").first;
         for (int i = 0; i < cAddsPerRound; ++i)
           r.Owners.push_back(Added("AddZEN_ItemRevisionLinks", Maker,
                                    "{\"HRID\":" + Quoted(NewName("RL")) + ",\"ParentItemRevisionGUID\":\"" + revision +
                                        "\",\"ChildItemRevisionGUID\":\"" + otherRevision + "\"}"));
         return r;
       },
       [](const TRound& ARound, int AIndex) {
         const std::string& link = ARound.Owner(AIndex);
         return "\"Records\":[{\"GUID\":\"" + link + "\",\"SourceQuarnGUID\":\"" + cSourceStore +
                "\",\"SourceGUID\":\"" + link + "\",\"ObjectType\":1}]";
       },
       "AddZEN_AcquisitionPointers", "DeleteZEN_Items", "ZEN_ItemRevisionLink", "ZEN_AcquisitionPointer", "GUID"},
      {"items moved into a folder being deleted and left without it",
       [&] {
         TRound r = folderRound();
         r.Owners = {r.Deleted};
         for (int i = 0; i < cAddsPerRound; ++i) r.Moved.push_back(AddItem(Maker, folder));
         return r;
       },
       [](const TRound& ARound, int AIndex) {
         return "\"Records\":[{\"GUID\":\"" + ARound.Moved[static_cast<size_t>(AIndex)] + "\",\"FolderGUID\":\"" +
                ARound.Owner(AIndex) + "\"}]";
       },
       "MoveZEN_Items", "DeleteZEN_Folders", "ZEN_Folder", "ZEN_Item", "FolderGUID"},
      {"folders moved into a folder being deleted and left without it",
       [&] {
         TRound r = folderRound();
         r.Owners = {r.Deleted};
         for (int i = 0; i < cAddsPerRound; ++i) r.Moved.push_back(AddFolder(Maker, false));
         return r;
       },
       [](const TRound& ARound, int AIndex) {
         return "\"Records\":[{\"GUID\":\"" + ARound.Moved[static_cast<size_t>(AIndex)] +
                "\",\"ParentFolderGUID\":\"" + ARound.Owner(AIndex) + "\"}]";
       },
       "MoveZEN_Folders", "DeleteZEN_Folders", "ZEN_Folder", "ZEN_Folder", "ParentFolderGUID"},
  };
  for (const TKind& kind : kinds) {
    SCOPED_TRACE(kind.Name);
    std::vector<std::string> owners;
    int deletes = 0, adds = 0;
    for (int round = 0; round < cRounds; ++round) {
      const TRound r = kind.MakeRound();
      ASSERT_FALSE(r.Deleted.empty() || r.Owners.empty() || r.Owners[0].empty());
      owners.insert(owners.end(), r.Owners.begin(), r.Owners.end());
      std::atomic<int> ready{0};
      std::atomic<int> added{0};
      const auto waitForBoth = [&ready] {
        ready.fetch_add(1);
        for (int spin = 0; ready.load() < 2 && spin < 100000000; ++spin) std::this_thread::yield();
      };
      std::thread adder([&] {
        waitForBoth();
        for (int i = 0; i < cAddsPerRound; ++i)
          if (FirstSucceeded(*Call(kind.AddMethod, Maker, kind.AddRecords(r, i)))) added.fetch_add(1);
      });
      waitForBoth();
      std::unique_ptr<TJSONObject> deleted = DeleteByJson(kind.DeleteMethod, r.Deleted);
      adder.join();
      deletes += test_support::Succeeded(*deleted) ? 1 : 0;
      adds += added.load();
    }
    // The rows that name an owner that is gone (the owners asked for in one look at the store).
    std::vector<TLeftover> ownerRows;
    for (const std::string& owner : owners) ownerRows.push_back({"", kind.OwnerTable, "GUID = '" + owner + "'"});
    const std::vector<int> ownersStored = StoredCounts(ownerRows);
    std::vector<std::string> gone;
    for (size_t i = 0; i < owners.size(); ++i)
      if (ownersStored[i] == 0) gone.push_back(owners[i]);
    const int orphans =
        gone.empty() ? 0 : Stored({kind.Name, kind.ChildTable, kind.ChildColumn + " IN (" + SqlList(gone) + ")"});
    EXPECT_EQ(orphans, 0) << deletes << " deletes and " << adds << " adds answered success";
    std::printf("[race] %s %s: %s (%d); %d of %d deletes, %d of %d adds answered success\n",
                Engine() == TEngine::MySQL ? "mariadb" : "firebird",
                Caller() == TCaller::None ? "None" : Caller() == TCaller::User ? "user" : "admin", kind.Name.c_str(),
                orphans, deletes, cRounds, adds, cRounds * cAddsPerRound);
  }
}

// Adds that name one owner at once each hold its row: none waits for another, and all of
// them are stored, none refused for the hold. The six clients are this machine's one address,
// each sending its next add once its last is answered: under "IDSClient" an address has a
// quarter of the request threads under way at most, and six are exactly the share of the
// server's 24, so none of them is refused for its address either.
TEST_P(DeletedOwnersApacheTest, AddsUnderOneOwnerAtOnceAreAllStored) {
  const std::string folder = AddFolder(Maker, false);
  const std::string x = AddItem(Maker, folder), y = AddItem(Maker, folder);
  ASSERT_FALSE(x.empty() || y.empty());
  constexpr int cClients = 6;
  constexpr int cAddsEach = 8;
  std::atomic<int> stored{0};
  std::vector<std::string> refusals(cClients);
  std::vector<std::thread> clients;
  for (int c = 0; c < cClients; ++c)
    clients.emplace_back([&, c] {
      for (int i = 0; i < cAddsEach; ++i) {
        const THttpAnswer added = Server().Json(
            "AddZEN_ItemLinks", "{\"SessionHandle\":" + Quoted(Maker) + ",\"Records\":[{\"HRID\":\"L" +
                                    std::to_string(c) + "-" + std::to_string(i) + "\",\"ParentItemGUID\":\"" + x +
                                    "\",\"ChildItemGUID\":\"" + y + "\"}]}");
        if (added.Status == 200 && FirstSucceeded(*Answer(added)))
          stored.fetch_add(1);
        else if (refusals[c].empty())
          refusals[c] = "add " + std::to_string(i) + " of client " + std::to_string(c) + ": " + added.Head + "\n" +
                        added.Body.substr(0, 400) + "\n";
      }
    });
  for (std::thread& t : clients) t.join();
  std::string refused;
  for (const std::string& r : refusals) refused += r;
  EXPECT_EQ(stored.load(), cClients * cAddsEach) << refused;
  EXPECT_EQ(Stored({"", "ZEN_ItemLink", "ParentItemGUID = '" + x + "'"}), cClients * cAddsEach);
}

std::string CaseName(const ::testing::TestParamInfo<std::tuple<TEngine, TCaller>>& AInfo) {
  const std::string engine = std::get<0>(AInfo.param) == TEngine::MySQL ? "MariaDB" : "Firebird";
  switch (std::get<1>(AInfo.param)) {
    case TCaller::None: return engine + "_None";
    case TCaller::User: return engine + "_User";
    default: return engine + "_Administrator";
  }
}

INSTANTIATE_TEST_SUITE_P(Callers, DeletedOwnersApacheTest,
                         ::testing::Combine(::testing::Values(TEngine::Firebird, TEngine::MySQL),
                                            ::testing::Values(TCaller::None, TCaller::User, TCaller::Admin)),
                         CaseName);

}  // namespace
}  // namespace quarn
