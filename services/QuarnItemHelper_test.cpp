// Sharing queries on real stores of both engines: what a caller sees of the folder tree by
// the access-control cache, the collectors (looping trees included), the sharing updates in
// runs of 100 limited to the caller's own rows, the shared-with-me page and the virtual
// folders.
#include "services/QuarnItemHelper.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/Winux.h"
#include "data/SharingQueries.h"
#include "tests/mariadb/MariaDBTestServer.h"
#include "tests/support/ACLStoreTests.h"
#include "tests/support/StatementMonitor.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();
// It counts every statement that the server runs: on a server of its own.
const bool gOwnServer = KeepOwnMariaDBServer({"*/ItemHelperTest.SharingUpdatesRunInHundredsOnTheCallersOwnRows/MySQL"});

// Dropping order and duplicates lets a comparison hold in whatever order an engine returns its
// rows.
std::set<std::string> Set(const std::vector<std::string>& AValues) { return {AValues.begin(), AValues.end()}; }

// Flattens the lists kept for one class into a set. A class that was never collected gives the
// empty set, and a GUID collected twice shows once, so comparisons made with this say nothing
// about duplicates.
std::set<std::string> GUIDsOf(const TSortedGUIDLists& ALists, TZEN_Class AClass) {
  std::set<std::string> guids;
  for (int i = 0; i < ALists.Count(); ++i)
    if (ALists.GUIDList(i)->ObjectClass == AClass)
      for (const auto& g : ALists.GUIDList(i)->GUIDs) guids.insert(g.Text);
  return guids;
}

// The lines the Firebird connector's statement monitor sends while it is on.
class ItemHelperTest : public TACLStoreTest {
 protected:
  // The UPDATE statements that AAction ran: on Firebird the executions the connector's
  // statement monitor reports, on MariaDB the server's count of executed prepared statements
  // (the idle traffic of the count taken away).
  int64_t UpdateStatements(const std::function<void()>& AAction) {
    if (GetParam() != TStoreEngine::MySQL) {
      const std::vector<std::string> executed = ExecutedStatements(AAction);
      // The match is on the start of the text and is case-sensitive, so a SELECT that the action
      // also runs is not counted here.
      return std::count_if(executed.begin(), executed.end(),
                           [](const std::string& s) { return s.starts_with("UPDATE "); });
    }
    // -1 is no possible count, so an expected number of updates fails to match instead of being
    // compared with a figure that other tests' statements have raised.
    if (!TMariaDBTestServer::Shared().OwnedFor("count every statement the server runs")) return -1;
    // The server's counter runs on from statement to statement, so a single reading means nothing
    // and the code below works with differences. It covers executed prepared statements of
    // whatever kind: on MariaDB an action measured here must run nothing but its updates, or the
    // result is too high.
    auto count = [&] {
      const std::vector<std::string> rows = TMariaDBTestServer::Shared().QueryAsRoot(
          "SELECT SUM(VARIABLE_VALUE) FROM information_schema.GLOBAL_STATUS WHERE VARIABLE_NAME = "
          "'COM_STMT_EXECUTE'");
      return rows.empty() ? int64_t{0} : int64_t{std::stoll(rows[0])};
    };
    // Two readings with nothing between them show what the reading itself adds. If each reading
    // adds 1 and the action runs 3 updates, the readings are 10, 11 and 15, and 15 - 11 - 1 gives
    // 3.
    const int64_t first = count();
    const int64_t before = count();
    const int64_t idle = before - first;
    AAction();
    return count() - before - idle;
  }
};

// Each folder differs from its neighbour in one respect, so a wrong result points to the condition
// that broke: the owner, the rights in the cache row, the last argument of AddFolder, or the kind
// of trustee.
TEST_P(ItemHelperTest, FoldersVisibleByOwnershipOrAFullRightsCacheRow) {
  if (!Ready()) return;
  const std::string own = AddFolder("", cACLOwner, 0);
  const std::string sharedFull = AddFolder("", cACLColleague, 1);
  const std::string sharedRead = AddFolder("", cACLColleague, 1);
  // This folder gets the same full-rights row as sharedFull below; the 0 here is the one
  // difference, and it must be enough to hide the folder.
  const std::string closed = AddFolder("", cACLColleague, 0);
  const std::string everybody = AddFolder("", cACLColleague, 1);
  const std::string toOrg = AddFolder("", cACLColleague, 1);
  Flush();
  // The trustee's GUID and TrusteeType go together: 1 with the user, 0 with the public trustee, 3
  // with the organisation. Rights of 15 are the full rights the query asks for, while sharedRead
  // gets 1 and so must stay out of the caller's result.
  RunStatements({
      "INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + sharedFull + "', '" +
          cACLOwner + "', 1, 15)",
      "INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + sharedRead + "', '" +
          cACLOwner + "', 1, 1)",
      "INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + closed + "', '" +
          cACLOwner + "', 1, 15)",
      "INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + everybody + "', '" +
          std::string(cPublicTrusteeGUID) + "', 0, 15)",
      "INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + toOrg + "', '" + cACLOrg +
          "', 3, 15)",
  });
  // Call returns the access control that the request works with; the reference is kept so that the
  // same caller can be turned into an administrator further down.
  TTestAccessControl& caller = Call();
  TDataConnection_Abstract& connection = Request->Connection();
  auto folders = [&](const TSharingStatement& AStatement) {
    std::set<std::string> guids;
    for (const TSharingFolderRow& row : ReadSharingFolderRows(connection, AStatement, "ParentFolderGUID"))
      guids.insert(row.GUID);
    return guids;
  };
  const TSharingStatement sql = BuildFolderSelectForACL(*Request, cACLOwner, cACLOrg, false);
  // The builder has to put the engine's own table name in place of the marker, and the next check
  // names the table expected for each engine.
  EXPECT_EQ(sql.Text.find("@ACLTable@"), std::string::npos);
  EXPECT_NE(sql.Text.find(GetParam() == TStoreEngine::MySQL ? "ZEN_ACLCache" : "ACLDATA"), std::string::npos)
      << sql.Text;
  // Every value is bound: the text holds none of the GUIDs.
  EXPECT_EQ(sql.Text.find(cACLOwner), std::string::npos) << sql.Text;
  // Four of the six remain: sharedRead fails on its rights (1, not 15) and closed on its 0,
  // although closed has a full-rights row.
  EXPECT_EQ(folders(sql), (std::set<std::string>{own, sharedFull, everybody, toOrg}));

  caller.Admin = true;
  const TSharingStatement admin = BuildFolderSelectForACL(*Request, cACLOwner, cACLOrg, true);
  EXPECT_EQ(admin.Text.find("WHERE"), std::string::npos) << admin.Text;
  // An exact comparison without a WHERE also requires that the store held no other folder when the
  // test began.
  EXPECT_EQ(folders(admin), (std::set<std::string>{own, sharedFull, sharedRead, closed, everybody, toOrg}));
}

// Runs each statement builder against one small set of rows and compares the column it is read by.
// The statements are built first and run afterwards, so each must carry its own bound values.
TEST_P(ItemHelperTest, StatementBuildersBindTheirValuesAndLimitTheCaller) {
  if (!Ready()) return;
  // Somebody else's folder, added with 0 and given no cache row: the caller's folder query must
  // come back empty while the administrator's finds it.
  const std::string folder = AddFolder("", cACLColleague, 0);
  const std::string item = AddItem(folder, cACLColleague, 1);
  // Three revisions of one item cover the ways to be seen: owned by the caller, somebody else's
  // with no cache row, and somebody else's with a full-rights row. The caller gets the first and
  // third, an administrator gets the three of them.
  const std::string mine = AddRevision(item, cACLOwner);
  const std::string theirs = AddRevision(item, cACLColleague, 0);
  const std::string shared = AddRevision(item, cACLColleague, 1);
  const std::string data = AddDataFolder(mine, "", cACLOwner);
  Flush();
  RunStatements({"INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + shared + "', '" +
                     cACLOwner + "', 1, 15)",
                 "INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + item + "', '" +
                     cACLOwner + "', 1, 15)"});
  Call();
  // Runs a statement and gathers one column as a set, because the builders return rows of
  // different shapes and the engines need not agree on order.
  auto column = [&](const TSharingStatement& AStatement, const std::string& AField) {
    std::set<std::string> values;
    ForEachSharingRow(Request->Connection(), AStatement,
                      [&](TAnyDBRecordset& rs) { values.insert(rs.FieldByName(AField).AsString()); });
    return values;
  };
  const std::vector<std::string> trustees = {cACLOwner};
  // A value is bound, never written into the text: one that would end a literal only
  // matches nothing.
  const std::string hostile = "x' OR '1'='1";
  // Field names the column that identifies a row of that statement: the item query gives the
  // revision as RevisionGUID, the revision query as GUID.
  struct Case {
    std::string Name;
    TSharingStatement Statement;
    std::string Field;
    std::set<std::string> Expected;
  };
  // Most hostile cases run as administrator, where no limit on the caller could hide a mistake:
  // written into the text, the value would turn the comparison into one that is true for each row,
  // and the result would no longer be empty. With no trustee the caller's own revision remains,
  // since ownership needs no cache row.
  const std::vector<Case> cases = {
      {"folders, caller", BuildFolderSelectForACL(*Request, cACLOwner, cACLOrg, false), "GUID", {}},
      {"folders, administrator", BuildFolderSelectForACL(*Request, cACLOwner, cACLOrg, true), "GUID", {folder}},
      {"folders, hostile user", BuildFolderSelectForACL(*Request, hostile, hostile, false), "GUID", {}},
      {"items, caller", BuildItemSelectForACL(*Request, {folder}, cACLOwner, trustees, false), "RevisionGUID",
       {mine, shared}},
      {"items, administrator", BuildItemSelectForACL(*Request, {folder}, cACLOwner, trustees, true), "RevisionGUID",
       {mine, theirs, shared}},
      {"items, hostile folder", BuildItemSelectForACL(*Request, {hostile}, cACLOwner, trustees, true), "RevisionGUID",
       {}},
      {"revisions, caller", BuildItemRevisonSelectForACL(*Request, item, cACLOwner, trustees, false), "GUID",
       {mine, shared}},
      {"revisions, no trustee", BuildItemRevisonSelectForACL(*Request, item, cACLOwner, {}, false), "GUID", {mine}},
      {"revisions, administrator", BuildItemRevisonSelectForACL(*Request, item, cACLColleague, {}, true), "GUID",
       {mine, theirs, shared}},
      {"revisions, hostile item", BuildItemRevisonSelectForACL(*Request, hostile, cACLOwner, trustees, true), "GUID",
       {}},
      {"data folders", BuildDataFolderSelectForACL(*Request, mine), "GUID", {data}},
      {"data folders, hostile owner", BuildDataFolderSelectForACL(*Request, hostile), "GUID", {}},
      {"shared items", BuildSharedItemSelect(*Request, trustees), "ItemGUID", {item}},
      {"shared items, no trustee", BuildSharedItemSelect(*Request, {}), "ItemGUID", {}},
  };
  for (const Case& c : cases) {
    // Checked for the harmless cases too, which costs nothing and keeps the loop free of special
    // cases.
    EXPECT_EQ(c.Statement.Text.find(hostile), std::string::npos) << c.Name;
    EXPECT_EQ(c.Statement.Text.find("@ACLTable@"), std::string::npos) << c.Name;
    EXPECT_EQ(column(c.Statement, c.Field), c.Expected) << c.Name;
  }
}

TEST_P(ItemHelperTest, CollectorsGatherWhatTheCallerSeesBelowAnObject) {
  if (!Ready()) return;
  // The folders form one chain: top, sub, hidden, belowHidden. The last belongs to the caller, so
  // its absence from the result shows that the walk stops at hidden and does not test each folder
  // by itself.
  const std::string top = AddFolder("", cACLOwner);
  const std::string sub = AddFolder(top, cACLOwner);
  const std::string hidden = AddFolder(sub, cACLColleague, 0);
  const std::string belowHidden = AddFolder(hidden, cACLOwner);
  const std::string item = AddItem(sub, cACLOwner);
  const std::string revision = AddRevision(item, cACLOwner);
  const std::string othersRevision = AddRevision(item, cACLColleague, 0);
  const std::string dataTop = AddDataFolder(revision, "", cACLOwner);
  // This data folder is the colleague's and is still expected below, because data folders are
  // selected by the revision that owns them and not by who created them.
  const std::string dataSub = AddDataFolder(revision, dataTop, cACLColleague);
  const std::string dataOther = AddDataFolder(revision, "", cACLOwner);
  Flush();
  Call();
  TSortedGUIDLists lists;
  BuildChildFoldersForACL(*Request, top, lists);
  EXPECT_EQ(GUIDsOf(lists, ZEN_Folder::Descriptor()), (std::set<std::string>{top, sub}))
      << "what hangs below a folder the caller cannot see is left out";
  TStringList folders;
  folders.Add(top);
  folders.Add(sub);
  // The folders to look in are given by name and the findings go into the same lists as the
  // folders collected before, each under its own class. The colleague's revision, added with 0,
  // has to be missing.
  BuildChildItemsAndRevisionsForACL(*Request, folders, lists);
  EXPECT_EQ(GUIDsOf(lists, ZEN_Item::Descriptor()), (std::set<std::string>{item}));
  EXPECT_EQ(GUIDsOf(lists, ZEN_ItemRevision::Descriptor()), (std::set<std::string>{revision}));

  TSortedGUIDLists revisions;
  BuildChildRevisionsForACL(*Request, item, revisions);
  EXPECT_EQ(GUIDsOf(revisions, ZEN_ItemRevision::Descriptor()), (std::set<std::string>{revision}));

  TSortedGUIDLists all, fromTop, none;
  // An empty start means each data folder of the revision, including dataOther, which hangs beside
  // dataTop. A given start narrows the result to that folder and what lies below it.
  BuildChildDataFoldersForACL(*Request, "", revision, all);
  EXPECT_EQ(GUIDsOf(all, ZEN_DataFolder::Descriptor()), (std::set<std::string>{dataTop, dataSub, dataOther}));
  BuildChildDataFoldersForACL(*Request, dataTop, revision, fromTop);
  EXPECT_EQ(GUIDsOf(fromTop, ZEN_DataFolder::Descriptor()), (std::set<std::string>{dataTop, dataSub}));
  // The three calls share one list, so the single count afterwards covers them together. An empty
  // data folder start is allowed, as above, but an empty owner must give nothing.
  BuildChildFoldersForACL(*Request, "", none);
  BuildChildRevisionsForACL(*Request, "", none);
  BuildChildDataFoldersForACL(*Request, dataTop, "", none);
  EXPECT_EQ(none.AllGUIDs().Count(), 0);
  (void)belowHidden;
  (void)othersRevision;
}

// Collectors that walk parent links would never end on such rows unless they remember what they
// have visited, so a failure here can show as a test that hangs.
TEST_P(ItemHelperTest, LoopingFolderTreesStopCollecting) {
  if (!Ready()) return;
  const std::string a = GenerateObjectGUID();
  const std::string b = GenerateObjectGUID();
  const std::string self = GenerateObjectGUID();
  // The GUIDs are made beforehand and the objects filled by hand, because a loop needs a parent's
  // GUID before that parent exists. The pairs read as folder and parent: a below b, b below a, and
  // self below itself.
  for (const auto& [guid, parent] : {std::pair{a, b}, std::pair{b, a}, std::pair{self, self}}) {
    auto f = std::make_unique<ZEN_Folder>();
    f->GUID = guid;
    f->HRID = "loop-" + guid.substr(0, 8);
    f->ParentFolderGUID = parent;
    f->CreatedByGUID = cACLOwner;
    // The release hands the object over to Pending, which must be the one owner from here on.
    Pending.Add(f.release());
  }
  const std::string owner = GenerateObjectGUID();
  const std::string da = GenerateObjectGUID();
  const std::string db = GenerateObjectGUID();
  for (const auto& [guid, parent] : {std::pair{da, db}, std::pair{db, da}}) {
    auto d = std::make_unique<ZEN_DataFolder>();
    d->GUID = guid;
    d->OwnerGUID = owner;
    d->ParentDataFolderGUID = parent;
    d->CreatedByGUID = cACLOwner;
    Pending.Add(d.release());
  }
  Flush();
  Call();
  // Neither folder of the loop lies at the top, so with an empty start both must be found through
  // their owner. Starting from either one, the walk goes round once and the start itself is part
  // of the result.
  for (const std::string& start : {std::string(), da, db}) {
    TSortedGUIDLists data;
    BuildChildDataFoldersForACL(*Request, start, owner, data);
    EXPECT_EQ(GUIDsOf(data, ZEN_DataFolder::Descriptor()), (std::set<std::string>{da, db})) << start;
  }
  TSortedGUIDLists ab, ba, selfOnly;
  BuildChildFoldersForACL(*Request, b, ba);
  EXPECT_EQ(GUIDsOf(ba, ZEN_Folder::Descriptor()), (std::set<std::string>{a, b}));
  BuildChildFoldersForACL(*Request, a, ab);
  EXPECT_EQ(GUIDsOf(ab, ZEN_Folder::Descriptor()), (std::set<std::string>{a, b}));
  BuildChildFoldersForACL(*Request, self, selfOnly);
  EXPECT_EQ(GUIDsOf(selfOnly, ZEN_Folder::Descriptor()), (std::set<std::string>{self}));
}

// 250 GUIDs need three runs: 100, 100 and 50. The count does not depend on whose rows they are.
TEST_P(ItemHelperTest, SharingUpdatesRunInHundredsOnTheCallersOwnRows) {
  if (!Ready()) return;
  TStringList guids;
  std::set<std::string> others;
  for (int i = 0; i < 250; ++i) {
    // Each fifth item is the colleague's: 50 of 250, which leaves 200 for the caller, mixed evenly
    // through the runs so that the limit to own rows is tested in each of them.
    const bool own = i % 5 != 0;
    const std::string guid = AddItem("", own ? cACLOwner : cACLColleague);
    guids.Add(guid);
    if (!own) others.insert(guid);
  }
  Flush();
  Call();
  EXPECT_EQ(UpdateStatements([&] { UpdateSharingControl(ZEN_Item::Descriptor(), *Request, guids, 1); }), 3);
  const std::set<std::string> shared = Set(Column("SELECT GUID FROM ZEN_Item WHERE SharingControl = 1"));
  EXPECT_EQ(shared.size(), 200u);
  for (const std::string& g : others) EXPECT_EQ(shared.count(g), 0u) << "a row of somebody else's changed";

  // An administrator changes every row; the payload flag lives on revisions only.
  TStringList revisions;
  // One of the three revisions is the colleague's, so the count of 3 further down can be reached
  // only with the administrator's rights.
  for (int i = 0; i < 3; ++i) revisions.Add(AddRevision("", i == 0 ? cACLColleague : cACLOwner));
  Flush();
  Call().Admin = true;
  EXPECT_EQ(UpdateStatements([&] { UpdateSharingControl(ZEN_Item::Descriptor(), *Request, guids, 0); }), 3);
  // No item is shared from here on, which is the starting point for the last check: an update that
  // did run for a missing or unshareable class would then show up as a row.
  EXPECT_EQ(Column("SELECT GUID FROM ZEN_Item WHERE SharingControl = 1").size(), 0u);
  UpdatePayloadSharing(ZEN_ItemRevision::Descriptor(), *Request, revisions, true);
  EXPECT_EQ(Column("SELECT GUID FROM ZEN_ItemRevision WHERE IsPayloadShared = '1'").size(), 3u);
  // No class, or one that is not shareable: nothing.
  UpdateSharingControl(nullptr, *Request, guids, 1);
  UpdateSharingControl(ZEN_DataFolder::Descriptor(), *Request, guids, 1);
  EXPECT_EQ(Column("SELECT GUID FROM ZEN_Item WHERE SharingControl = 1").size(), 0u);
}

// The page is read twice with the same items, before and after a cache row exists, so the
// difference comes from that row alone.
TEST_P(ItemHelperTest, SharedWithMeIsAPageOfSharedItemsOrNothing) {
  if (!Ready()) return;
  const std::string shared = AddItem("", cACLColleague, 1);
  const std::string sharedRevision = AddRevision(shared, cACLColleague, 1);
  const std::string notShared = AddItem("", cACLColleague, 0);
  AddRevision(notShared, cACLColleague, 0);
  AddItem("", cACLOwner, 0);
  Flush();
  TTestAccessControl& caller = Call();
  caller.User = cACLOwner;
  {
    ZEN_ObjectList page(true);
    ZEN_GetResult result;
    GetSharedItems(*Request, "", page, result);
    EXPECT_TRUE(result.Success) << result.Message;
    EXPECT_EQ(page.Count(), 0) << "nothing shared: an empty page, not every item";
  }
  // The row names the revision, but the page lists its item. Rights of 1 are enough here, unlike
  // in the folder tree, where 15 is needed.
  RunStatements({"INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + sharedRevision +
                 "', '" + cACLOwner + "', 1, 1)"});
  Call();
  ZEN_ObjectList page(true);
  ZEN_GetResult result;
  GetSharedItems(*Request, "", page, result);
  EXPECT_TRUE(result.Success) << result.Message;
  // An assertion, because page[0] is read next and must exist.
  ASSERT_EQ(page.Count(), 1);
  EXPECT_EQ(page[0]->GUID, shared);
}

TEST_P(ItemHelperTest, VirtualFoldersCarryTheirFixedValues) {
  if (!Ready()) return;
  Call();
  ZEN_ObjectList records(true);
  // The number passed becomes the folder's FacetCount; the shared folder takes none. The order of
  // the two calls is the order of the records checked below.
  AddAllFolders(*Request, records, 42);
  AddSharedFolder(*Request, records);
  ASSERT_EQ(records.Count(), 2);
  auto* all = dynamic_cast<ZEN_Folder*>(records[0]);
  auto* shared = dynamic_cast<ZEN_Folder*>(records[1]);
  // A record of another class gives a null pointer from the cast, so this has to stop the test
  // before the fields are read.
  ASSERT_TRUE(all && shared);
  EXPECT_EQ(all->GUID, cAllFoldersGUID);
  EXPECT_EQ(all->HRID, "All folders");
  EXPECT_EQ(all->FolderTypeGUID, cAllFoldersTypeGUID);
  EXPECT_EQ(all->FacetCount, 42);
  EXPECT_EQ(shared->GUID, cSharedFolderGUID);
  EXPECT_EQ(shared->HRID, "Shared with me");
  EXPECT_EQ(shared->FolderTypeGUID, cSharedFolderTypeGUID);
  for (ZEN_Folder* f : {all, shared}) {
    EXPECT_TRUE(f->IsShared);
    EXPECT_EQ(f->AccessRights, 1);
    EXPECT_EQ(f->CreatedByGUID, cACLOwner);
  }
}

// The engine's name ends the name of each test, and the pattern given to KeepOwnMariaDBServer at
// the top relies on it: after a rename of the test or of the engine it would match nothing.
INSTANTIATE_TEST_SUITE_P(Engines, ItemHelperTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
