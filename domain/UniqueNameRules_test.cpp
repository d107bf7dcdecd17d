// The handlers' uniqueness rules under clients that add at once, on real stores of both
// engines: of 32 threads adding one name, exactly one stores it and every other gets the
// rule's own message (folders under a parent and at the root, items with their first
// revision, the revision IDs of one item, revisions of one HRID, content types); a rename
// that races into a taken name the same; a name read ahead as free and taken meanwhile is
// refused; and where the start left a unique index out (the store holds duplicates), the
// check before the write still refuses another. The unique keys themselves are tested
// beside them (data/UniqueKeys_test.cpp).
#include "data/UniqueKeys.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <thread>
#include <vector>

#include "domain/FolderRequestHandlers.h"
#include "tests/support/BusinessRuleStores.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NoIdleMySQLConnections.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

constexpr int cRacers = 32;

std::unique_ptr<ZEN_Folder> NewFolder(const std::string& AHRID, const std::string& AParent) {
  auto folder = std::make_unique<ZEN_Folder>();
  folder->HRID = AHRID;
  folder->FolderTypeGUID = cFolderTypeGUID;
  folder->ParentFolderGUID = AParent;
  return folder;
}

std::unique_ptr<ZEN_ItemRevision> NewRevision(const std::string& ARevisionId) {
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->RevisionId = ARevisionId;
  revision->RevisionIdLevels.Add(ARevisionId);
  return revision;
}

std::unique_ptr<ZEN_Item> NewItem(const std::string& AHRID) {
  auto item = std::make_unique<ZEN_Item>();
  item->HRID = AHRID;
  item->FolderGUID = cRootFolderGUID;
  item->ContentTypeGUID = cContentTypeGUID;
  item->LifeCycleDefinitionGUID = cLifeCycleGUID;
  item->RevisionNamingSchemeGUID = cSchemeGUID;
  item->Revisions.Add(NewRevision("1").release());
  return item;
}

// What the racers were answered: the number of successes and each failure message with
// how often it came.
struct TRaceOutcome {
  int Successes = 0;
  std::map<std::string, int> Failures;
};

class UniqueNameRulesTest : public TBusinessRuleStoreTest {
 protected:
  // The races' connections are not kept idle (see TNoIdleMySQLConnections).
  TNoIdleMySQLConnections FNoIdle;

  // cRacers threads, each with a request of its own, start together and write once.
  // AMake gives each its object; AUpdate writes with the update entry point instead.
  TRaceOutcome Race(TZEN_Class AClass, const std::function<std::unique_ptr<ZEN_Object>(int)>& AMake,
                    bool AUpdate = false) {
    return Race([AClass](int) { return AClass; }, AMake, AUpdate);
  }
  // The same where each racer writes an object of its own class (AClassOf).
  TRaceOutcome Race(const std::function<TZEN_Class(int)>& AClassOf,
                    const std::function<std::unique_ptr<ZEN_Object>(int)>& AMake, bool AUpdate = false) {
    std::vector<ZEN_EditResult> results(cRacers);
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    for (int i = 0; i < cRacers; ++i) objects.push_back(AMake(i));
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < cRacers; ++i) {
      threads.emplace_back([&, i] {
        TActionRequest request;
        ZEN_ObjectList list(true);
        list.Add(objects[static_cast<size_t>(i)].release());
        ZEN_EditResultList answer;
        ++ready;
        while (!go) std::this_thread::yield();
        if (AUpdate)
          UpdateImplementation(AClassOf(i), request, list, answer);
        else
          AddImplementation(AClassOf(i), request, list, answer);
        if (answer.Results.Count() > 0) {
          results[static_cast<size_t>(i)].Success = answer.Results.GetItems(0)->Success;
          results[static_cast<size_t>(i)].Message = answer.Results.GetItems(0)->Message;
        } else {
          results[static_cast<size_t>(i)].Message = "no result";
        }
      });
    }
    while (ready < cRacers) std::this_thread::yield();
    go = true;
    for (std::thread& t : threads) t.join();
    TRaceOutcome outcome;
    for (const ZEN_EditResult& r : results) {
      if (r.Success)
        ++outcome.Successes;
      else
        ++outcome.Failures[r.Message];
    }
    return outcome;
  }

  static std::string Describe(const TRaceOutcome& AOutcome) {
    std::string text = std::to_string(AOutcome.Successes) + " stored;";
    for (const auto& [message, count] : AOutcome.Failures) text += " " + std::to_string(count) + " x \"" + message + "\"";
    return text;
  }

  // Exactly one racer stored, every other got AMessage.
  static void ExpectOneWinner(const TRaceOutcome& AOutcome, const std::string& AMessage) {
    EXPECT_EQ(AOutcome.Successes, 1) << Describe(AOutcome);
    EXPECT_EQ(AOutcome.Failures.size(), 1u) << Describe(AOutcome);
    EXPECT_EQ(AOutcome.Failures.count(AMessage) ? AOutcome.Failures.at(AMessage) : 0, cRacers - 1)
        << Describe(AOutcome);
  }

  // Drops the index of the store outside the request path.
  void DropIndex(std::string_view AName, std::string_view ATable) {
    const std::string statement = Fixture->Store.DropIndexStatement(AName, ATable);
    std::string error;
    ASSERT_TRUE(Fixture->Store.Execute(statement, error)) << statement << ": " << error;
  }
};

TEST_P(UniqueNameRulesTest, RacingFolderAddsStoreOneUnderAParentAndAtTheRoot) {
  if (!StoreReady()) return;
  for (const std::string& parent : {std::string(cRootFolderGUID), std::string()}) {
    const TRaceOutcome outcome =
        Race(ZEN_Folder::Descriptor(), [&](int) -> std::unique_ptr<ZEN_Object> { return NewFolder("Raced", parent); });
    ExpectOneWinner(outcome, "Duplicate folder HRID.");
    EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(),
                          "(HRID = 'Raced') and (ParentFolderGUID = '" + parent + "')"),
              1)
        << "parent '" << parent << "'";
  }
  // Names that the engine compares equal race as one name: on MySQL case does not count.
  // Trailing blanks (which the engines do not count either) never reach the store: a name
  // that ends with one is refused by the name rule.
  const bool caseless = GetParam() == TStoreEngine::MySQL;
  const TRaceOutcome blanks = Race(ZEN_Folder::Descriptor(), [&](int i) -> std::unique_ptr<ZEN_Object> {
    std::string name = (caseless && i % 2) ? "PADDED" : "Padded";
    name.append(static_cast<size_t>(i % 3), ' ');
    return NewFolder(name, cRootFolderGUID);
  });
  int padded = 0;
  for (int i = 0; i < cRacers; ++i) padded += i % 3 != 0;
  EXPECT_EQ(blanks.Successes, 1) << Describe(blanks);
  const std::string refused = "Invalid folder HRID.\nBlanks at the start or end of a name are not permitted.";
  EXPECT_EQ(blanks.Failures.count(refused) ? blanks.Failures.at(refused) : 0, padded) << Describe(blanks);
  EXPECT_EQ(blanks.Failures.count("Duplicate folder HRID.") ? blanks.Failures.at("Duplicate folder HRID.") : 0,
            cRacers - padded - 1)
      << Describe(blanks);
}

TEST_P(UniqueNameRulesTest, RacingItemAddsStoreOneItemWithOneRevision) {
  if (!StoreReady()) return;
  const TRaceOutcome outcome =
      Race(ZEN_Item::Descriptor(), [](int) -> std::unique_ptr<ZEN_Object> { return NewItem("IRa-0"); });
  ExpectOneWinner(outcome, "Duplicate item HRID: IRa-0.");
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "HRID = 'IRa-0'"), 1);
  // So one revision answers to the released files' name.
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), "HRID = 'IRa-0-1'"), 1);
}

TEST_P(UniqueNameRulesTest, RacingRevisionAddsStoreOneRevisionID) {
  if (!StoreReady()) return;
  const TWriteOutcome item = Add(ZEN_Item::Descriptor(), NewItem("IRb-0"));
  ASSERT_TRUE(item.Success) << item.Message;
  const TRaceOutcome outcome = Race(ZEN_ItemRevision::Descriptor(), [&](int) -> std::unique_ptr<ZEN_Object> {
    auto revision = NewRevision("2");
    revision->ItemGUID = item.GUID;
    return revision;
  });
  ExpectOneWinner(outcome, "Duplicate revision ID for item revision of IRb-0.");
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), "HRID = 'IRb-0-2'"), 1);
}

TEST_P(UniqueNameRulesTest, RacingContentTypeAddsAndRenamesKeepOneName) {
  if (!StoreReady()) return;
  const TRaceOutcome added = Race(ZEN_ContentType::Descriptor(), [](int) -> std::unique_ptr<ZEN_Object> {
    auto type = std::make_unique<ZEN_ContentType>();
    type->HRID = "Raced type";
    return type;
  });
  ExpectOneWinner(added, "Duplicate content type HRID.");
  EXPECT_EQ(StoredCount(ZEN_ContentType::Descriptor(), "HRID = 'Raced type'"), 1);

  // Folders renamed at once into one free name: one rename is stored.
  std::vector<std::string> guids;
  for (int i = 0; i < cRacers; ++i) {
    const TWriteOutcome folder = Add(ZEN_Folder::Descriptor(), NewFolder("Before " + std::to_string(i), cRootFolderGUID));
    ASSERT_TRUE(folder.Success) << folder.Message;
    guids.push_back(folder.GUID);
  }
  const TRaceOutcome renamed = Race(
      ZEN_Folder::Descriptor(),
      [&](int i) -> std::unique_ptr<ZEN_Object> {
        auto folder = StoredObject<ZEN_Folder>(guids[static_cast<size_t>(i)]);
        folder->HRID = "After";
        return folder;
      },
      true);
  ExpectOneWinner(renamed, "Duplicate folder HRID.");
  EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(), "HRID = 'After'"), 1);
}

// A group of adds in one transaction (as a script runs them) reads ahead which names are free;
// a name another client takes before the group writes it is still refused, with the rule's
// message, and the group, rolled back, leaves the other client's folder alone.
TEST_P(UniqueNameRulesTest, ANameReadAheadAsFreeAndTakenMeanwhileIsRefused) {
  if (!StoreReady()) return;
  const TZEN_Class folders = ZEN_Folder::Descriptor();
  ZEN_ObjectList records(true);
  for (const char* name : {"Group 1", "Taken", "Group 3"}) records.Add(NewFolder(name, cRootFolderGUID).release());
  TDataConnection_Abstract& connection = Request->Connection();
  connection.StartTransaction();
  ReadAddChecksAhead(connection, folders, records);
  ASSERT_TRUE(connection.RemembersFreeFolderName(cRootFolderGUID, "Taken"));
  {
    TActionRequest other;
    ZEN_ObjectList taken(true);
    taken.Add(NewFolder("Taken", cRootFolderGUID).release());
    ZEN_EditResultList answer;
    AddImplementation(folders, other, taken, answer);
    ASSERT_TRUE(answer.Success) << answer.GetFirstErrorMessage();
  }
  ZEN_EditResultList answer;
  AddImplementation(folders, *Request, records, answer);
  EXPECT_FALSE(answer.Success);
  ASSERT_EQ(answer.Results.Count(), 3);
  EXPECT_TRUE(answer.Results.GetItems(0)->Success) << answer.Results.GetItems(0)->Message;
  EXPECT_EQ(answer.GetFirstErrorMessage(), "Duplicate folder HRID.");
  EXPECT_EQ(answer.Results.GetItems(1)->Message, "Duplicate folder HRID.");
  connection.RollbackTransaction();
  EXPECT_EQ(StoredCount(folders, "HRID = 'Taken'"), 1);
  EXPECT_EQ(StoredCount(folders, "HRID = 'Group 1'"), 0);
}

// A store that holds folders of one name under one parent and revisions of one HRID keeps
// them, and the start leaves those two indexes out: the check before the write still
// refuses a third of each with its rule's message, and what is refused leaves nothing.
TEST_P(UniqueNameRulesTest, WhereTheStartLeftAnIndexOutTheCheckStillRefuses) {
  if (!StoreReady()) return;
  DropIndex(cUniqueKey_FolderHRID, "ZEN_Folder");
  DropIndex(cUniqueKey_RevisionHRID, "ZEN_ItemRevision");
  const TWriteOutcome twinItem = Add(ZEN_Item::Descriptor(), NewItem("TWIN-ITEM"));
  ASSERT_TRUE(twinItem.Success) << twinItem.Message;
  for (const char* guid : {"7F11E000-0000-4000-8000-000000000001", "7F11E000-0000-4000-8000-000000000002"}) {
    auto twin = NewFolder("Twin", cRootFolderGUID);
    twin->GUID = guid;
    auto revision = NewRevision(std::string("T") + guid[35]);
    revision->GUID = std::string(guid).replace(34, 2, "A" + std::string(1, guid[35]));
    revision->HRID = "TWIN-REV";
    revision->ItemGUID = twinItem.GUID;
    revision->LifeCycleStateGUID = cInitialStateGUID;
    ZEN_ObjectList list(true);
    list.Add(twin.release());
    list.Add(revision.release());
    WriteStoredObjects(list);
  }
  const std::vector<TUniqueKeyState> states = CheckStoreUniqueKeys(*GetConnectionManager()->DataSource());
  ASSERT_EQ(states.size(), StoreUniqueKeys().size());
  for (size_t i = 0; i < states.size(); ++i) {
    const std::string_view key = StoreUniqueKeys()[i].Name;
    EXPECT_EQ(states[i], key == cUniqueKey_FolderHRID || key == cUniqueKey_RevisionHRID ? TUniqueKeyState::HeldBack
                                                                                         : TUniqueKeyState::Present)
        << key;
  }

  const TWriteOutcome folder = Add(ZEN_Folder::Descriptor(), NewFolder("Twin", cRootFolderGUID));
  EXPECT_FALSE(folder.Success);
  EXPECT_EQ(folder.Message, "Duplicate folder HRID.");
  EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(), "HRID = 'Twin'"), 2);
  const TWriteOutcome item = Add(ZEN_Item::Descriptor(), [] {
    auto item = NewItem("TWIN");
    item->Revisions.Clear();
    item->Revisions.Add(NewRevision("REV").release());
    return item;
  }());
  EXPECT_FALSE(item.Success);
  EXPECT_EQ(item.Message, "Duplicate item revision HRID.");
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("HRID", "TWIN-REV")), 2);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "HRID = 'TWIN'"), 0);
}

// Items whose first revisions come to one HRID ("RH-x" revision "x-x", "RH-x-x" revision
// "x", ...), added at once: one is stored, every other gets the revision rule's message and
// leaves no item behind.
TEST_P(UniqueNameRulesTest, RacingItemsWhoseFirstRevisionsComeToOneHRIDStoreOne) {
  if (!StoreReady()) return;
  const std::vector<std::string> parts(cRacers + 1, "x");
  const TRaceOutcome outcome = Race(ZEN_Item::Descriptor(), [&](int i) -> std::unique_ptr<ZEN_Object> {
    std::string hrid = "RH", revisionId;
    for (int k = 0; k <= i; ++k) hrid += "-" + parts[static_cast<size_t>(k)];
    for (int k = i + 1; k <= cRacers; ++k) revisionId += (revisionId.empty() ? "" : "-") + parts[static_cast<size_t>(k)];
    auto item = NewItem(hrid);
    item->Revisions.Clear();
    item->Revisions.Add(NewRevision(revisionId.empty() ? "0" : revisionId).release());
    return item;
  });
  ExpectOneWinner(outcome, "Duplicate item revision HRID.");
  std::string shared = "RH";
  for (const std::string& part : parts) shared += "-" + part;
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("HRID", shared)), 1);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "HRID LIKE 'RH-%'"), 1);
}

// One GUID sent at once for folders and items (whose rights the security service keeps by
// that GUID alone): one object of one class stores it, every other add is told the GUID is
// taken, whichever class it was for.
TEST_P(UniqueNameRulesTest, RacingAddsOfOneGUIDInTwoClassesStoreOneObject) {
  if (!StoreReady()) return;
  for (const char* guid : {"6A1D0000-0000-4000-8000-000000000001", "6A1D0000-0000-4000-8000-000000000002"}) {
    SCOPED_TRACE(guid);
    const auto classOf = [](int i) { return i % 2 ? ZEN_Item::Descriptor() : ZEN_Folder::Descriptor(); };
    const TRaceOutcome outcome = Race(classOf, [&](int i) -> std::unique_ptr<ZEN_Object> {
      const std::string name = std::string("GR-") + guid + "-" + std::to_string(i);
      std::unique_ptr<ZEN_Object> object;
      if (i % 2)
        object = NewItem(name);
      else
        object = NewFolder(name, cRootFolderGUID);
      object->GUID = guid;
      return object;
    });
    EXPECT_EQ(outcome.Successes, 1) << Describe(outcome);
    int refused = 0;
    for (const auto& [message, count] : outcome.Failures) {
      EXPECT_TRUE(message == "Duplicate Folder GUID." || message == "Duplicate Item GUID.") << Describe(outcome);
      refused += count;
    }
    EXPECT_EQ(refused, cRacers - 1) << Describe(outcome);
    EXPECT_EQ(StoredCount(ZEN_Folder::Descriptor(), TSqlCondition::Equal("GUID", guid)) +
                  StoredCount(ZEN_Item::Descriptor(), TSqlCondition::Equal("GUID", guid)),
              1);
  }
}

// A group of adds in one transaction (as a script runs them) may not give a folder the GUID
// of a stored item either, nor two of its objects one GUID.
TEST_P(UniqueNameRulesTest, AGroupOfAddsKeepsGUIDsApartAcrossClasses) {
  if (!StoreReady()) return;
  const TWriteOutcome item = Add(ZEN_Item::Descriptor(), NewItem("GG-0"));
  ASSERT_TRUE(item.Success) << item.Message;
  const TZEN_Class folders = ZEN_Folder::Descriptor();
  const std::string fresh = "6A1D0000-0000-4000-8000-000000000003";
  ZEN_ObjectList records(true);
  for (const std::string& guid : {item.GUID, fresh, fresh}) {
    std::unique_ptr<ZEN_Folder> folder = NewFolder("GG " + std::to_string(records.Count()), cRootFolderGUID);
    folder->GUID = guid;
    records.Add(folder.release());
  }
  TDataConnection_Abstract& connection = Request->Connection();
  connection.StartTransaction();
  ReadAddChecksAhead(connection, folders, records);
  ZEN_EditResultList answer;
  AddImplementation(folders, *Request, records, answer);
  ASSERT_EQ(answer.Results.Count(), 3);
  EXPECT_EQ(answer.Results.GetItems(0)->Message, "Duplicate Folder GUID.");
  EXPECT_TRUE(answer.Results.GetItems(1)->Success) << answer.Results.GetItems(1)->Message;
  EXPECT_EQ(answer.Results.GetItems(2)->Message, "Duplicate Folder GUID.");
  connection.RollbackTransaction();
  EXPECT_EQ(StoredCount(folders, TSqlCondition::Equal("GUID", item.GUID)), 0);
}

std::unique_ptr<ZEN_AcquisitionPointer> NewPointer(const std::string& AOwnerGUID) {
  auto pointer = std::make_unique<ZEN_AcquisitionPointer>();
  pointer->GUID = AOwnerGUID;
  pointer->SourceQuarnGUID = "6A1D0000-0000-4000-8000-0000000000AA";
  pointer->SourceGUID = AOwnerGUID;
  pointer->ObjectType = 1;
  return pointer;
}

// Acquisition pointers take the GUID of the object they tell the source of: of many adds of
// one at once, one stores it and every other is told the GUID is taken in the class's own
// words, as an add after the first is.
TEST_P(UniqueNameRulesTest, RacingPointerAddsOfOneGUIDStoreOne) {
  if (!StoreReady()) return;
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const TWriteOutcome folder = Add(ZEN_Folder::Descriptor(), NewFolder("AP-" + std::to_string(round), cRootFolderGUID));
    ASSERT_TRUE(folder.Success) << folder.Message;
    const TRaceOutcome outcome = Race(ZEN_AcquisitionPointer::Descriptor(),
                                      [&](int) -> std::unique_ptr<ZEN_Object> { return NewPointer(folder.GUID); });
    ExpectOneWinner(outcome, "Duplicate Acquisition Pointer GUID.");
    EXPECT_EQ(StoredCount(ZEN_AcquisitionPointer::Descriptor(), TSqlCondition::Equal("GUID", folder.GUID)), 1);
    const TWriteOutcome again = Add(ZEN_AcquisitionPointer::Descriptor(), NewPointer(folder.GUID));
    EXPECT_EQ(again.Message, "Duplicate Acquisition Pointer GUID.");
  }
}

// The write itself, past every check an add makes before it (as an add that raced another
// past them meets it): a row whose GUID the store holds is refused as a taken GUID of its
// class, for every class the primary key refuses, and the log has an information line
// naming the GUID, no error.
TEST_P(UniqueNameRulesTest, TheWriteOfATakenGUIDAnswersTheClassesWords) {
  if (!StoreReady()) return;
  const TWriteOutcome owner = Add(ZEN_Folder::Descriptor(), NewFolder("TW-owner", cRootFolderGUID));
  ASSERT_TRUE(owner.Success) << owner.Message;
  ASSERT_TRUE(Add(ZEN_AcquisitionPointer::Descriptor(), NewPointer(owner.GUID)).Success);
  const TWriteOutcome item = Add(ZEN_Item::Descriptor(), NewItem("TW-item"));
  ASSERT_TRUE(item.Success) << item.Message;
  struct Case {
    const char* Name;
    std::function<std::unique_ptr<ZEN_Object>()> Make;
    std::string Expected;
  };
  const std::vector<Case> cases = {
      {"folder", [&]() -> std::unique_ptr<ZEN_Object> {
         auto folder = NewFolder("TW-other", cRootFolderGUID);
         folder->GUID = owner.GUID;
         return folder;
       },
       "Duplicate Folder GUID."},
      {"acquisition pointer", [&]() -> std::unique_ptr<ZEN_Object> { return NewPointer(owner.GUID); },
       "Duplicate Acquisition Pointer GUID."},
      {"item", [&]() -> std::unique_ptr<ZEN_Object> {
         auto other = NewItem("TW-item-other");
         other->Revisions.Clear();
         other->GUID = item.GUID;
         return other;
       },
       "Duplicate Item GUID."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.Name);
    TLogCapture log("TakenGUIDWrite");
    ZEN_ObjectList list(true);
    list.Add(c.Make().release());
    ZEN_EditResultList results;
    Request->Connection().AddObjects(list, true, results);
    ASSERT_EQ(results.Results.Count(), 1);
    const ZEN_EditResult& r = *results.Results.GetItems(0);
    EXPECT_FALSE(r.Success);
    EXPECT_EQ(r.Message, c.Expected);
    EXPECT_TRUE(r.Failure.Is(TStoreFailureKind::DuplicateRow));
    EXPECT_EQ(log.Recorder->Count(llInfo, "refused the GUID " + list.GetItems(0)->GUID), 1);
    EXPECT_EQ(log.Recorder->Count(llError, ""), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, UniqueNameRulesTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
