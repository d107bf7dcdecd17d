// Folders and operations through the entry points on real stores of both engines: HRIDs
// unique among siblings (root folders too), no folder its own ancestor (also when the stored
// folders already hold a cycle), no delete of a folder with content, system folders and
// hidden operations out of reads whatever the client's filter says.
#include "domain/FolderRequestHandlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "domain/API_RequestHandlersExt.h"
#include "tests/support/BusinessRuleStores.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// An empty AGUID suits folders sent through Add, whose answer carries the GUID. Folders written
// straight into the store are given one here.
std::unique_ptr<ZEN_Folder> NewFolder(const std::string& AHRID, const std::string& AParent = {},
                                      const std::string& AGUID = {}) {
  auto folder = std::make_unique<ZEN_Folder>();
  folder->GUID = AGUID;
  folder->HRID = AHRID;
  folder->FolderTypeGUID = cFolderTypeGUID;
  folder->ParentFolderGUID = AParent;
  return folder;
}

// Does no escaping, so it is meant for text without quotes, such as the GUIDs it is used for here.
std::string Quoted(const std::string& AText) { return "'" + AText + "'"; }

// Sorted, so that a comparison does not depend on the order of the read; expected lists must be
// written in sorted order too.
std::vector<std::string> HRIDsOf(const ZEN_ObjectList& AObjects) {
  std::vector<std::string> hrids;
  for (const ZEN_Object* o : AObjects) hrids.push_back(o->HRID);
  std::sort(hrids.begin(), hrids.end());
  return hrids;
}

// Sends folder writes through the same entry points a client's request takes, so validation, write
// and answer are tested together.
class FolderRulesTest : public TBusinessRuleStoreTest {
 protected:
  std::string AddFolder(const std::string& AHRID, const std::string& AParent = {}) {
    const TWriteOutcome added = Add(ZEN_Folder::Descriptor(), NewFolder(AHRID, AParent));
    // EXPECT and not ASSERT, because GoogleTest's ASSERT macros can only be used in functions
    // returning void. The test goes on after a failed add, with whatever GUID the answer holds.
    EXPECT_TRUE(added.Success) << AHRID << ": " << added.Message;
    return added.GUID;
  }
  // The default HRID matches no folder in these tests: a move is expected to disregard it and keep
  // the stored name.
  TWriteOutcome Move(const std::string& AGUID, const std::string& ANewParent, const std::string& AHRID = "ignored") {
    auto move = std::make_unique<ZEN_MoveFolder>();
    move->GUID = AGUID;
    move->HRID = AHRID;
    move->ParentFolderGUID = ANewParent;
    return Update(ZEN_MoveFolder::Descriptor(), std::move(move));
  }
};

// Builds Root with A and B below it and another A below B, then tries each way of bringing two
// equal names together: add, update and move.
TEST_P(FolderRulesTest, FolderHRIDsAreUniqueAmongSiblings) {
  // The tests here all begin this way and end without checking anything when the store is not
  // ready.
  if (!StoreReady()) return;
  // The reference objects hold the root folder "Root".
  const TWriteOutcome root = Add(ZEN_Folder::Descriptor(), NewFolder("Root"));
  EXPECT_FALSE(root.Success);
  EXPECT_EQ(root.Message, "Duplicate folder HRID.");

  const std::string a = AddFolder("A", cRootFolderGUID);
  const std::string b = AddFolder("B", cRootFolderGUID);
  AddFolder("A", b);  // the same HRID under another parent
  const TWriteOutcome sibling = Add(ZEN_Folder::Descriptor(), NewFolder("A", cRootFolderGUID));
  EXPECT_FALSE(sibling.Success);
  EXPECT_EQ(sibling.Message, "Duplicate folder HRID.");

  // An update may keep its own HRID, not take a sibling's.
  auto renamed = StoredObject<ZEN_Folder>(a);
  // The HRID goes back unchanged. The duplicate lookup leaves out the folder's own GUID, otherwise
  // it would find the folder itself and refuse.
  renamed->Description = "kept";
  EXPECT_TRUE(Update(ZEN_Folder::Descriptor(), std::move(renamed)).Success);
  auto clash = StoredObject<ZEN_Folder>(a);
  // B is taken under the same parent, so only the HRID differs from the update accepted above.
  clash->HRID = "B";
  const TWriteOutcome clashed = Update(ZEN_Folder::Descriptor(), std::move(clash));
  EXPECT_FALSE(clashed.Success);
  EXPECT_EQ(clashed.Message, "Duplicate folder HRID.");

  // A move keeps the folder's HRID and meets the same rule under its new parent.
  const std::string c = AddFolder("C", b);
  // The new name sent along must have no effect: the move succeeds and the stored HRID is still C.
  const TWriteOutcome toRoot = Move(c, cRootFolderGUID, "Renamed");
  EXPECT_TRUE(toRoot.Success) << toRoot.Message;
  EXPECT_EQ(StoredObject<ZEN_Folder>(c)->HRID, "C");
  // C now lies under Root and gets its own A, which is allowed because the parent differs.
  const std::string otherA = AddFolder("A", c);
  // Root already has an A. The move sends the HRID "ignored", which would not clash, so the
  // refusal shows that the stored name is the one compared.
  const TWriteOutcome dup = Move(otherA, cRootFolderGUID);
  EXPECT_FALSE(dup.Success);
  EXPECT_EQ(dup.Message, "Duplicate folder HRID.");
}

// Each case spoils one thing in an otherwise valid folder, so the message can be traced to that
// one check.
TEST_P(FolderRulesTest, RefusesBadFoldersWithTheirMessages) {
  if (!StoreReady()) return;
  struct TCase {
    const char* Name;
    std::function<void(ZEN_Folder&)> Change;
    std::string Message;
  };
  // Gives up ownership, because the folder's parameter list is handed a plain pointer.
  auto parameter = [](const std::string& AHRID) {
    auto p = std::make_unique<ZEN_FolderParameter>();
    p->HRID = AHRID;
    return p.release();
  };
  const TCase cases[] = {
      {"question mark", [](ZEN_Folder& f) { f.HRID = "a?b"; },
       "Invalid folder HRID.\nThe following characters are not permitted: ?"},
      {"empty HRID", [](ZEN_Folder& f) { f.HRID.clear(); }, "Invalid folder HRID."},
      {"no folder type", [](ZEN_Folder& f) { f.FolderTypeGUID.clear(); }, "Invalid folder type."},
      {"empty parameter HRID", [&](ZEN_Folder& f) { f.FolderParameters.Add(parameter("")); },
       "Invalid folder parameter HRID."},
      {"parameter HRIDs differing in case",
       [&](ZEN_Folder& f) {
         // The order matters: the second parameter is the one refused, so the message must spell
         // it "Width".
         f.FolderParameters.Add(parameter("width"));
         f.FolderParameters.Add(parameter("Width"));
       },
       "Duplicate parameter HRID: Width."},
      {"missing parent", [](ZEN_Folder& f) { f.ParentFolderGUID = "F01DE900-0000-4000-8000-0000000000FF"; },
       "Invalid or deleted parent folder."},
  };
  for (const TCase& c : cases) {
    // The same name can serve each case, since none of the folders is meant to be stored. If one
    // were, the next would be refused as a duplicate.
    auto folder = NewFolder("Fine", cRootFolderGUID);
    c.Change(*folder);
    const TWriteOutcome added = Add(ZEN_Folder::Descriptor(), std::move(folder));
    EXPECT_FALSE(added.Success) << c.Name;
    EXPECT_EQ(added.Message, c.Message) << c.Name;
  }
  // Only the root folder of the reference objects is left, so none of the refused adds stored its
  // folder.
  EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(), ""), 1);
}

// A group of adds in one transaction reads the parent and the folder type once, takes a
// folder it added itself as a parent, still meets the HRID rule, and takes no folder it
// deleted itself; nothing is remembered past the transaction.
TEST_P(FolderRulesTest, OneTransactionReusesWhatItReadAndAddedButNotWhatItDeleted) {
  if (!StoreReady()) return;
  TDataConnection_Abstract& connection = Request->Connection();
  const TZEN_Class folders = ZEN_Folder::Descriptor();
  // Rows are remembered for the length of a transaction, so everything up to the commit has to run
  // inside this one.
  connection.StartTransaction();
  const std::string parent = AddFolder("P", cRootFolderGUID);
  // The add of P had to check its parent and its folder type; both rows are now known to the
  // connection, as is P itself.
  EXPECT_TRUE(connection.RemembersRow(folders, cRootFolderGUID));
  EXPECT_TRUE(connection.RemembersRow(ZEN_FolderType::Descriptor(), cFolderTypeGUID));
  EXPECT_TRUE(connection.RemembersRow(folders, parent));
  const std::string child = AddFolder("C", parent);
  // The first C is not committed yet, but the check runs on the same connection and must see it.
  const TWriteOutcome twin = Add(folders, NewFolder("C", parent));
  EXPECT_FALSE(twin.Success);
  EXPECT_EQ(twin.Message, "Duplicate folder HRID.");
  const TWriteOutcome removed = Delete(folders, child);
  ASSERT_TRUE(removed.Success) << removed.Message;
  // A deleted row has to be forgotten at once, or the next add would accept it as a parent.
  EXPECT_FALSE(connection.RemembersRow(folders, child));
  // The parent existed earlier in this transaction. The refusal shows that the check does not rest
  // on what was remembered before the delete.
  const TWriteOutcome orphan = Add(folders, NewFolder("D", child));
  EXPECT_FALSE(orphan.Success);
  EXPECT_EQ(orphan.Message, "Invalid or deleted parent folder.");
  // The refusals above must not end the transaction: a valid add still goes through.
  AddFolder("E", parent);
  connection.CommitTransaction();
  // After the commit other connections may change these rows, so nothing read earlier may still
  // count as known.
  EXPECT_FALSE(connection.RemembersRow(folders, cRootFolderGUID));
  EXPECT_FALSE(connection.RemembersRow(folders, parent));
  // Only E is left under P: the first C was deleted, and the second C and D were refused.
  EXPECT_EQ(StoredCount(folders, "ParentFolderGUID = " + Quoted(parent)), 1);
  EXPECT_EQ(StoredCount(folders, "GUID = " + Quoted(child)), 0);
}

// The names of a command's folders read ahead in one go give every add the outcome it has
// without that read: a name stored or added before (in any case the engine folds) is still
// refused, a batch holding a stored name is left to the adds' own checks, and nothing is
// remembered outside the transaction or after it.
TEST_P(FolderRulesTest, NamesReadAheadRefuseWhatTheAddsThemselvesRefuse) {
  if (!StoreReady()) return;
  TDataConnection_Abstract& connection = Request->Connection();
  const TZEN_Class folders = ZEN_Folder::Descriptor();
  // Two parents with the same content, one for the run with the read ahead and one for the run
  // without it.
  const std::string ahead = AddFolder("Ahead", cRootFolderGUID);
  const std::string plain = AddFolder("Plain", cRootFolderGUID);
  AddFolder("Stored", ahead);
  AddFolder("Stored", plain);
  // Trailing blanks, case, a repeat, a name stored before, a name outside ASCII.
  const std::vector<std::string> names = {"One", "Two", "one", "One", "Two ", "Stored", "Trois\xC3\xA9", "Four"};
  // Runs the whole list in one transaction and returns each name with its outcome. The parent is
  // left out of the text, so the results of the two runs can be compared directly.
  const auto addAll = [&](const std::string& AParent, bool AReadAhead) {
    ZEN_ObjectList records(true);
    for (const std::string& name : names) records.Add(NewFolder(name, AParent).release());
    connection.StartTransaction();
    // The records only feed the read; the folders added below are new objects with the same names.
    // "Stored" is taken under the parent, so the batch frees no name and each add does its own
    // lookup.
    if (AReadAhead) ReadAddChecksAhead(connection, folders, records);
    std::vector<std::string> outcomes;
    for (const ZEN_Object* record : records) {
      const TWriteOutcome added = Add(folders, NewFolder(record->HRID, AParent));
      outcomes.push_back(record->HRID + ": " + (added.Success ? "added" : added.Message));
    }
    connection.CommitTransaction();
    return outcomes;
  };
  const std::vector<std::string> withRead = addAll(ahead, true);
  // The main check: reading ahead may save work but must not change an outcome. Names that differ
  // only in case or trailing blanks are compared between the runs and not with a fixed answer.
  EXPECT_EQ(withRead, addAll(plain, false));
  EXPECT_EQ(withRead[0], "One: added");
  // Repeats the name at position 0, which this transaction added itself.
  EXPECT_EQ(withRead[3], "One: Duplicate folder HRID.");
  // This name was stored before the transaction began.
  EXPECT_EQ(withRead[5], "Stored: Duplicate folder HRID.");
  EXPECT_EQ(StoredCount(folders, "ParentFolderGUID = " + Quoted(ahead)),
            StoredCount(folders, "ParentFolderGUID = " + Quoted(plain)));

  // One read for many names (each bound on its own), in any position of the batch.
  std::vector<std::string> many;
  // Twenty names that are not stored give 0; adding one stored name must turn the answer into 1.
  for (int i = 0; i < 20; ++i) many.push_back("Many" + std::to_string(i));
  EXPECT_EQ(connection.AnyFolderNamed(ahead, many), 0);
  many.push_back("Stored");
  EXPECT_EQ(connection.AnyFolderNamed(ahead, many), 1);
  // Brings the last name, "Stored", to the front, so the match is tried at both ends of the batch.
  std::rotate(many.begin(), many.end() - 1, many.end());
  EXPECT_EQ(connection.AnyFolderNamed(ahead, many), 1);
  // The same names under another parent: "Stored" is not a child of the root folder, so the parent
  // must be part of the lookup.
  EXPECT_EQ(connection.AnyFolderNamed(cRootFolderGUID, many), 0);

  // What the connection keeps: a free batch's names (folded), each taken out by the add of
  // a folder of that name; nothing from a batch that meets a stored name.
  ZEN_ObjectList fresh(true), clashing(true);
  for (const char* name : {"Five", "Six"}) fresh.Add(NewFolder(name, ahead).release());
  for (const char* name : {"Seven", "Stored"}) clashing.Add(NewFolder(name, ahead).release());
  // No transaction is open yet, so this call must leave nothing behind.
  ReadAddChecksAhead(connection, folders, fresh);
  EXPECT_FALSE(connection.RemembersFreeFolderName(ahead, "Five")) << "outside a transaction";
  connection.StartTransaction();
  ReadAddChecksAhead(connection, folders, fresh);
  ReadAddChecksAhead(connection, folders, clashing);
  // Asked with other case and trailing blanks than "Five" was read with; the memory has to fold a
  // name as a lookup would.
  EXPECT_TRUE(connection.RemembersFreeFolderName(ahead, "five  "));
  EXPECT_TRUE(connection.RemembersFreeFolderName(ahead, "Six"));
  // "Seven" itself is free, but it shared a batch with "Stored", and a batch is remembered whole
  // or not at all.
  EXPECT_FALSE(connection.RemembersFreeFolderName(ahead, "Seven"));
  // A name is free only under the parent it was read for.
  EXPECT_FALSE(connection.RemembersFreeFolderName(cRootFolderGUID, "Six"));
  // Added in capitals, it must still take "Five" out of the memory. "Six" stays, so an add of a
  // plain name removes just that name.
  AddFolder("FIVE", ahead);
  EXPECT_FALSE(connection.RemembersFreeFolderName(ahead, "Five"));
  EXPECT_TRUE(connection.RemembersFreeFolderName(ahead, "Six"));
  // A folder whose name an engine may fold in ways not tracked here takes every name back.
  AddFolder("Six\xC3\xA9", ahead);
  EXPECT_FALSE(connection.RemembersFreeFolderName(ahead, "Six"));
  ZEN_ObjectList again(true);
  for (const char* name : {"Six", "Eight"}) again.Add(NewFolder(name, ahead).release());
  // After everything was taken back, a new read in the same transaction can free names again.
  ReadAddChecksAhead(connection, folders, again);
  EXPECT_TRUE(connection.RemembersFreeFolderName(ahead, "Six"));
  connection.CommitTransaction();
  EXPECT_FALSE(connection.RemembersFreeFolderName(ahead, "Six"));
  // The two parents held equally many folders after the runs above; since then "FIVE" and the name
  // outside ASCII were added under the first, hence the 2.
  EXPECT_EQ(StoredCount(folders, "ParentFolderGUID = " + Quoted(ahead)),
            StoredCount(folders, "ParentFolderGUID = " + Quoted(plain)) + 2);
}

TEST_P(FolderRulesTest, NoFolderBecomesItsOwnAncestor) {
  if (!StoreReady()) return;
  const std::string a = AddFolder("A", cRootFolderGUID);
  const std::string child = AddFolder("Child", a);
  const std::string grandchild = AddFolder("Grandchild", child);
  // Under Grandchild the walk passes Grandchild and Child before it reaches A; with A as its own
  // parent it stops at the first step.
  for (const std::string& parent : {grandchild, a}) {
    const TWriteOutcome moved = Move(a, parent);
    EXPECT_FALSE(moved.Success);
    EXPECT_EQ(moved.Message, "Invalid parent folder. Infinite recursion detected.");
  }
  auto update = StoredObject<ZEN_Folder>(a);
  // The same rule by way of a plain update, which has its own Validate and could let through what
  // a move refuses.
  update->ParentFolderGUID = child;
  const TWriteOutcome updated = Update(ZEN_Folder::Descriptor(), std::move(update));
  EXPECT_FALSE(updated.Success);
  EXPECT_EQ(updated.Message, "Invalid parent folder. Infinite recursion detected.");
  // The refused update must leave the stored parent as it was.
  EXPECT_TRUE(GuidsEqual(StoredObject<ZEN_Folder>(a)->ParentFolderGUID, cRootFolderGUID));

  // Two folders written straight into the store as each other's parent: the walk up from
  // either ends with the same message instead of going round for ever.
  const std::string p1 = "C7C1E000-0000-4000-8000-000000000001";
  const std::string p2 = "C7C1E000-0000-4000-8000-000000000002";
  std::vector<std::unique_ptr<ZEN_Object>> cycle;
  cycle.push_back(NewFolder("P1", p2, p1));
  cycle.push_back(NewFolder("P2", p1, p2));
  // Written past the handlers, as their checks would refuse the first folder for its missing
  // parent.
  WriteObjects(std::move(cycle));
  // The walk goes P1, P2, P1. It never meets Grandchild, so only the set of visited folders can
  // end it.
  const TWriteOutcome intoCycle = Move(grandchild, p1);
  EXPECT_FALSE(intoCycle.Success);
  EXPECT_EQ(intoCycle.Message, "Invalid parent folder. Infinite recursion detected.");
  ZEN_Result direct;
  // Called directly and started from the other folder of the cycle, so the result does not hang on
  // where the walk enters it.
  EXPECT_FALSE(ValidateFolderRecursion(*Request, a, p2, direct));
  EXPECT_EQ(direct.Message, "Invalid parent folder. Infinite recursion detected.");
  ZEN_Result fine;
  // A sound chain for contrast: from A to the root folder, whose parent is empty, without meeting
  // Grandchild.
  EXPECT_TRUE(ValidateFolderRecursion(*Request, grandchild, a, fine)) << fine.Message;
}

// Covers three folders: one with a subfolder and an item, one with an item alone, and one with
// nothing but a parameter.
TEST_P(FolderRulesTest, AFolderWithContentIsNotDeleted) {
  if (!StoreReady()) return;
  const std::string full = AddFolder("Full", cRootFolderGUID);
  AddFolder("Sub", full);
  auto item = std::make_unique<ZEN_Item>();
  // The item does not go through Add, so it gets its GUID here.
  item->GUID = GenerateObjectGUID();
  item->HRID = "Inside";
  item->FolderGUID = full;
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  objects.push_back(std::move(item));
  WriteObjects(std::move(objects));
  const TWriteOutcome refused = Delete(ZEN_Folder::Descriptor(), full);
  EXPECT_FALSE(refused.Success);
  // The folder holds an item as well, but subfolders are checked first and give the message.
  EXPECT_EQ(refused.Message, "Cannot delete folder. It contains subfolders.");

  // With no subfolder in the way, the second check has to find the item.
  const std::string withItem = AddFolder("WithItem", cRootFolderGUID);
  auto other = std::make_unique<ZEN_Item>();
  other->GUID = GenerateObjectGUID();
  other->HRID = "Inside too";
  other->FolderGUID = withItem;
  objects.push_back(std::move(other));
  WriteObjects(std::move(objects));
  const TWriteOutcome itemsRefused = Delete(ZEN_Folder::Descriptor(), withItem);
  EXPECT_FALSE(itemsRefused.Success);
  EXPECT_EQ(itemsRefused.Message, "Cannot delete folder. It contains items.");

  // A parameter is part of its folder and not content, so it must not stop the delete.
  auto empty = NewFolder("Empty", cRootFolderGUID);
  auto p = std::make_unique<ZEN_FolderParameter>();
  p->HRID = "colour";
  empty->FolderParameters.Add(p.release());
  const TWriteOutcome added = Add(ZEN_Folder::Descriptor(), std::move(empty));
  ASSERT_TRUE(added.Success) << added.Message;
  // Shows that the parameter was really stored; without this the count of 0 after the delete would
  // prove nothing.
  EXPECT_EQ(StoredCount(ZEN_FolderParameter::Descriptor(), "FolderGUID = " + Quoted(added.GUID)), 1);
  ASSERT_TRUE(Delete(ZEN_Folder::Descriptor(), added.GUID).Success);
  EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(), "GUID = " + Quoted(added.GUID)), 0);
  // DeleteChildren has to remove the parameters along with the folder, or they would stay behind
  // without an owner.
  EXPECT_EQ(StoredCount(ZEN_FolderParameter::Descriptor(), "FolderGUID = " + Quoted(added.GUID)), 0);
}

TEST_P(FolderRulesTest, SystemFoldersStayOutOfReadsWhateverTheFilter) {
  if (!StoreReady()) return;
  AddFolder("A", cRootFolderGUID);
  auto system = NewFolder("B", cRootFolderGUID, "5E5E0000-0000-4000-8000-000000000001");
  // Carries the bit that marks a system object, which is what the exclusion looks for.
  system->Attributes = 1;
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  objects.push_back(std::move(system));
  WriteObjects(std::move(objects));

  // Filter is the client's text, Options the request's options and HRIDs the sorted names expected
  // back.
  struct TCase {
    std::string Filter;
    std::vector<std::string> Options;
    std::vector<std::string> HRIDs;
  };
  // The first filters ask for the system folder B by name, with B placed first or last, in
  // parentheses, or with an order or limit behind it. Wherever it stands, the exclusion must apply
  // to the whole condition. The last two show that only the value true brings B back.
  const TCase cases[] = {
      {"HRID = 'A' or HRID = 'B'", {}, {"A"}},
      {"HRID = 'B' or HRID = 'A' order by HRID desc", {}, {"A"}},
      {"(HRID = 'A') or (HRID = 'B') limit 5", {}, {"A"}},
      {"ParentFolderGUID = " + Quoted(cRootFolderGUID), {}, {"A"}},
      {"HRID = 'A' or HRID = 'B'", {"IncludeSystemFolders=true"}, {"A", "B"}},
      {"HRID = 'A' or HRID = 'B' order by HRID asc", {"IncludeSystemFolders=false"}, {"A"}},
  };
  for (const TCase& c : cases) {
    ZEN_ObjectList folders(true);
    const TWriteOutcome read = Read(ZEN_Folder::Descriptor(), c.Filter, folders, c.Options);
    ASSERT_TRUE(read.Success) << c.Filter << ": " << read.Message;
    EXPECT_EQ(HRIDsOf(folders), c.HRIDs) << c.Filter;
  }
  // A filter that closes a parenthesis it did not open cannot escape the exclusion: it is
  // refused.
  for (const char* escaping : {"HRID = 'B') or (HRID = 'B'", "HRID = 'B')) or ((HRID = 'B'"}) {
    ZEN_ObjectList folders(true);
    const TWriteOutcome read = Read(ZEN_Folder::Descriptor(), escaping, folders);
    EXPECT_FALSE(read.Success) << escaping;
    // Refused as a whole: not even the folders that part of the filter would match are returned.
    EXPECT_EQ(folders.Count(), 0) << escaping;
  }
  // An empty filter reads every folder but the system one.
  ZEN_ObjectList all(true);
  ASSERT_TRUE(Read(ZEN_Folder::Descriptor(), "", all).Success);
  // The exclusion is there even when the client sends no condition; both levels come back in one
  // flat list.
  EXPECT_EQ(HRIDsOf(all), (std::vector<std::string>{"A", "Root"}));
}

// Builds Top, Middle and Bottom below each other, with a parameter on Middle and a hidden folder
// next to Bottom, and reads them through a filter that names Top alone.
TEST_P(FolderRulesTest, ARecursiveReadNestsEveryLevelWithItsParameters) {
  if (!StoreReady()) return;
  const std::string top = AddFolder("Top", cRootFolderGUID);
  auto middle = NewFolder("Middle", top);
  auto p = std::make_unique<ZEN_FolderParameter>();
  p->HRID = "depth";
  p->DefaultValue = "2";
  middle->FolderParameters.Add(p.release());
  const TWriteOutcome m = Add(ZEN_Folder::Descriptor(), std::move(middle));
  ASSERT_TRUE(m.Success) << m.Message;
  AddFolder("Bottom", m.GUID);
  auto hidden = NewFolder("Hidden", m.GUID, "5E5E0000-0000-4000-8000-000000000002");
  // 3 has the system bit and one more set, so the exclusion must test the single bit and not
  // compare the whole value with 1.
  hidden->Attributes = 3;
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  objects.push_back(std::move(hidden));
  WriteObjects(std::move(objects));

  ZEN_ObjectList folders(true);
  // The filter matches only Top; what lies below it comes from the Recursive option, and the
  // parameters from the include option.
  const TWriteOutcome read = Read(ZEN_Folder::Descriptor(), "GUID = " + Quoted(top), folders,
                                  {"Recursive=true", "IncludeFolderParameters=true"});
  ASSERT_TRUE(read.Success) << read.Message;
  // ASSERT, because the lines below reach into the list and need the element to exist.
  ASSERT_EQ(folders.Count(), 1);
  const auto& topFolder = static_cast<const ZEN_Folder&>(*folders.GetItems(0));
  ASSERT_EQ(topFolder.SubFolders.Count(), 1);
  const ZEN_Folder& middleFolder = *topFolder.SubFolders.GetItems(0);
  EXPECT_EQ(middleFolder.HRID, "Middle");
  // The options of the request must hold for nested levels too, not only for the folder the filter
  // found.
  ASSERT_EQ(middleFolder.FolderParameters.Count(), 1);
  EXPECT_EQ(middleFolder.FolderParameters.GetItems(0)->HRID, "depth");
  // Two folders are stored under Middle. A count of 1 shows that the exclusion also works on a
  // nested level.
  ASSERT_EQ(middleFolder.SubFolders.Count(), 1);
  EXPECT_EQ(middleFolder.SubFolders.GetItems(0)->HRID, "Bottom");

  // Include and Exclude together: no parameters.
  ZEN_ObjectList plain(true);
  ASSERT_TRUE(Read(ZEN_Folder::Descriptor(), "GUID = " + Quoted(m.GUID), plain,
                   {"IncludeFolderParameters=true", "ExcludeFolderParameters=true"})
                  .Success);
  ASSERT_EQ(plain.Count(), 1);
  EXPECT_EQ(static_cast<const ZEN_Folder&>(*plain.GetItems(0)).FolderParameters.Count(), 0);
  // Bottom is still stored under this folder, but without the Recursive option no level is nested.
  EXPECT_EQ(static_cast<const ZEN_Folder&>(*plain.GetItems(0)).SubFolders.Count(), 0);
}

TEST_P(FolderRulesTest, HiddenOperationsAreNeverRead) {
  if (!StoreReady()) return;
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  const std::string parent = "0BE70000-0000-4000-8000-000000000001";
  // One visible parent with two children, of which only "Secret" carries the system bit.
  for (const auto& [guid, hrid, attributes, parentGUID] :
       std::vector<std::tuple<std::string, std::string, int32_t, std::string>>{
           {parent, "Release", 0, ""},
           {"0BE70000-0000-4000-8000-000000000002", "Approve", 0, parent},
           {"0BE70000-0000-4000-8000-000000000003", "Secret", 1, parent}}) {
    auto operation = std::make_unique<ZEN_Operation>();
    operation->GUID = guid;
    operation->HRID = hrid;
    operation->Attributes = attributes;
    operation->ParentOperationGUID = parentGUID;
    objects.push_back(std::move(operation));
  }
  auto parameter = std::make_unique<ZEN_OperationParameter>();
  parameter->GUID = GenerateObjectGUID();
  parameter->HRID = "ZEN_Class";
  parameter->OperationGUID = parent;
  objects.push_back(std::move(parameter));
  WriteObjects(std::move(objects));

  ZEN_ObjectList all(true);
  // The client asks for the hidden operation by name and still gets only the visible one.
  ASSERT_TRUE(Read(ZEN_Operation::Descriptor(), "HRID = 'Secret' or HRID = 'Approve'", all).Success);
  EXPECT_EQ(HRIDsOf(all), std::vector<std::string>{"Approve"});
  ZEN_ObjectList tree(true);
  const TWriteOutcome read = Read(ZEN_Operation::Descriptor(), "GUID = " + Quoted(parent), tree,
                                  {"Recursive=true", "IncludeOperationParameters=true"});
  ASSERT_TRUE(read.Success) << read.Message;
  ASSERT_EQ(tree.Count(), 1);
  const auto& release = static_cast<const ZEN_Operation&>(*tree.GetItems(0));
  EXPECT_EQ(release.OperationParameters.Count(), 1);
  // Of the two stored children only "Approve" is nested, so the exclusion reaches the deeper read
  // as well.
  ASSERT_EQ(release.SubOperations.Count(), 1);
  EXPECT_EQ(release.SubOperations.GetItems(0)->HRID, "Approve");
}

TEST_P(FolderRulesTest, ChangesReachTheSearchIndex) {
  if (!StoreReady()) return;
  // Records each call as text, which lets the end of the test compare the whole sequence.
  auto index = std::make_shared<TRecordingSearchIndex>();
  SearchIndexHook = WhileKept(index);
  const std::string a = AddFolder("A", cRootFolderGUID);
  auto update = StoredObject<ZEN_Folder>(a);
  update->Description = "changed";
  ASSERT_TRUE(Update(ZEN_Folder::Descriptor(), std::move(update)).Success);
  const std::string b = AddFolder("B", cRootFolderGUID);
  // A move is sent as a ZEN_MoveFolder, yet the index must see an update of the ZEN_Folder itself.
  ASSERT_TRUE(Move(a, b).Success);
  // A refused write must not reach the index; it has no entry in the list below.
  EXPECT_FALSE(Add(ZEN_Folder::Descriptor(), NewFolder("B", cRootFolderGUID)).Success);
  ASSERT_TRUE(Delete(ZEN_Folder::Descriptor(), a).Success);
  // Six writes and five entries, in the order of the writes. Comparing the full list also catches
  // a call made twice.
  EXPECT_EQ(index->Calls(), (std::vector<std::string>{"Add ZEN_Folder " + a, "Update ZEN_Folder " + a,
                                                      "Add ZEN_Folder " + b, "Update ZEN_Folder " + a,
                                                      "Delete ZEN_Folder " + a}));
}

// Runs each test once for each engine, since folding of names and refusals by the unique index
// come from the store.
INSTANTIATE_TEST_SUITE_P(Engines, FolderRulesTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
