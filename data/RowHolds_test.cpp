// Holds of owners' rows on real stores of both engines, through the data layer alone: two
// transactions hold one owner at once without waiting for each other; the owner's delete waits
// for every open hold, and the reads of a delete after them find what the holders stored; a
// hold that meets the delete's transaction finds the owner gone once it commits. A wait shows as the engine's lock
// conflict on a connection whose lock bound is one second: the transaction it waits for
// stays open until the call has answered, so a call that waits cannot answer otherwise.
#include "data/RowHolds.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "data/API_Objects.h"
#include "data/StoreSchema.h"
#include "data/SystemConnectorsIBO.h"
#include "tests/support/DataStores.h"
#include "tests/support/NoIdleMySQLConnections.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

class RowHoldsTest : public TDataStoreTest {
 protected:
  TNoIdleMySQLConnections FNoIdle;

  void SetUp() override {
    TDataStoreTest::SetUp();
    if (!StoreReady()) return;
    // A second data source whose waits end after one second.
    Quick = std::shared_ptr<TDataSource_Abstract>(Store->NewDataSource().release());
    if (auto* source = dynamic_cast<TDataSource_AbstractDB*>(Quick.get()))
      if (auto* firebird = dynamic_cast<TIBOServiceConnector*>(&source->Connector())) firebird->LockTimeout = 1;
    Folder = AddFolder("");
  }

  // A connection of the quick data source in a transaction.
  TConnection QuickConnection() {
    std::unique_ptr<TDataConnection_Abstract> c = Quick->CreateConnection();
    TConnection connection(dynamic_cast<TDataConnection_AbstractDB*>(c.release()));
    if (!Firebird()) {
      std::string error;
      EXPECT_TRUE(connection->ExecuteStatement("SET SESSION innodb_lock_wait_timeout = 1", error)) << error;
    }
    connection->StartTransaction();
    return connection;
  }
  TConnection Open() {
    TConnection connection = Connect();
    connection->StartTransaction();
    return connection;
  }

  // A folder stored under AParent (committed, or in AIn's transaction); its GUID.
  std::string AddFolder(const std::string& AParent, TDataConnection_AbstractDB* AIn = nullptr) {
    TConnection own;
    TDataConnection_AbstractDB* connection = AIn;
    if (!connection) {
      own = Connect();
      connection = own.get();
    }
    auto folder = std::make_unique<ZEN_Folder>();
    const std::string guid = CreateGUIDString();
    folder->GUID = guid;
    folder->HRID = "F" + guid.substr(0, 8);
    folder->ParentFolderGUID = AParent;
    ZEN_ObjectList list(true);
    list.Add(folder.release());
    ZEN_EditResultList result;
    connection->AddObjects(list, true, result);
    EXPECT_TRUE(result.Success) << result.GetFirstErrorMessage();
    return guid;
  }
  int Children(TDataConnection_AbstractDB& AConnection, const std::string& AParent) {
    ZEN_GetResult result;
    const int32_t count =
        AConnection.GetObjectsCount(TSqlCondition::Equal("ParentFolderGUID", AParent), ZEN_Folder::Descriptor(), result);
    EXPECT_TRUE(result.Success) << result.Message;
    return count;
  }
  static int Hold(TDataConnection_AbstractDB& AConnection, const std::string& AGUID, ZEN_Result& AResult) {
    return AConnection.HoldStoredRow(ZEN_Folder::Descriptor(), AGUID, AResult);
  }
  static int Lock(TDataConnection_AbstractDB& AConnection, const std::string& AGUID, ZEN_Result& AResult) {
    return AConnection.LockStoredRow(ZEN_Folder::Descriptor(), AGUID, AResult);
  }
  // The folder's row deleted in the connection's transaction (what hangs on it stays).
  static bool DeleteFolder(TDataConnection_AbstractDB& AConnection, const std::string& AGUID) {
    StringList guids;
    guids.Add(AGUID);
    ZEN_EditResultList deleted;
    AConnection.DeleteObjects(guids, ZEN_Folder::Descriptor(), true, deleted);
    return deleted.Success;
  }

  // Firebird: whether a statement of another attachment whose text holds AFragment shows as
  // running in the engine's monitoring, asked until it does or AEnded() (the statement's own
  // thread has ended).
  bool WaitsIn(const std::string& AFragment, const std::function<bool()>& AEnded) {
    TConnection monitor = Connect();
    while (!AEnded()) {
      monitor->StartTransaction();
      std::unique_ptr<TAnyDBRecordset> rs = monitor->CreateRecordSet(
          "SELECT COUNT(*) FROM MON$STATEMENTS WHERE MON$STATE = 1 AND MON$ATTACHMENT_ID <> CURRENT_CONNECTION AND "
          "MON$SQL_TEXT CONTAINING '" + AFragment + "'",
          false);
      rs->Open();
      const bool running = !rs->Eof() && rs->Fields(0)->AsInteger() > 0;
      rs->Close();
      monitor->RollbackTransaction();
      if (running) return true;
    }
    return false;
  }

  std::shared_ptr<TDataSource_Abstract> Quick;
  std::string Folder;
};

TEST_P(RowHoldsTest, HoldsOfOneOwnerRunSideBySideAndItsDeleteWaitsForThemAll) {
  if (!StoreReady()) return;
  TConnection first = Open();
  ZEN_Result r;
  ASSERT_EQ(Hold(*first, Folder, r), 1) << r.Message;
  const std::string child = AddFolder(Folder, first.get());
  // A second hold while the first transaction is open: no wait (a wait would end in the
  // lock conflict after a second, the first transaction being open all along).
  {
    TConnection second = QuickConnection();
    ZEN_Result held;
    EXPECT_EQ(Hold(*second, Folder, held), 1) << held.Message;
    const std::string other = AddFolder(Folder, second.get());
    second->CommitTransaction();
  }
  // The owner's delete waits for the open hold, a bounded time, and is then refused: its
  // lock ahead where the engine takes one (MariaDB), its read of the holds where it does not
  // (Firebird). No conflict kind: the delete is not sent again at once.
  {
    TConnection deleter = QuickConnection();
    ZEN_Result locked;
    EXPECT_EQ(deleter->LockDeletedRow(ZEN_Folder::Descriptor(), Folder, locked), -1) << "the delete went past an open hold";
    EXPECT_EQ(locked.Message, OwnerBusyMessage(ZEN_Folder::Descriptor()));
    EXPECT_FALSE(locked.Failure.Is(TStoreFailureKind::Deadlock));
    deleter->RollbackTransaction();
  }
  // A hold taken after that read: the row's delete itself waits for it (Firebird).
  if (Firebird()) {
    TConnection deleter = QuickConnection();
    EXPECT_FALSE(DeleteFolder(*deleter, Folder)) << "the delete went past an open hold";
    deleter->RollbackTransaction();
  }
  first->CommitTransaction();
  // With no hold open the delete goes through, and the reads before it find every child
  // the holders stored.
  TConnection deleter = QuickConnection();
  ZEN_Result locked;
  ASSERT_EQ(deleter->LockDeletedRow(ZEN_Folder::Descriptor(), Folder, locked), 1) << locked.Message;
  EXPECT_EQ(Children(*deleter, Folder), 2);
  // A hold waits for the lock's transaction where the engine locks ahead.
  if (!Firebird()) {
    TConnection late = QuickConnection();
    ZEN_Result held;
    EXPECT_EQ(Hold(*late, Folder, held), -1) << "the hold went past the owner's lock";
    late->RollbackTransaction();
  }
  EXPECT_TRUE(DeleteFolder(*deleter, Folder));
  // One that comes once the row's delete is made waits for the delete's end and finds the
  // owner gone.
  std::atomic<int> lateHeld{2};
  std::thread late([&] {
    TConnection connection = Open();
    ZEN_Result held;
    lateHeld = Hold(*connection, Folder, held);
    connection->RollbackTransaction();
  });
  deleter->CommitTransaction();
  late.join();
  EXPECT_EQ(lateHeld.load(), 0);
  // As a hold of a row never stored does.
  TConnection never = QuickConnection();
  ZEN_Result held;
  EXPECT_EQ(Hold(*never, Folder, held), 0) << held.Message;
  EXPECT_EQ(Hold(*never, "DE1E0000-0000-4000-8000-00000000FF01", held), 0) << held.Message;
  never->RollbackTransaction();
}

TEST_P(RowHoldsTest, AHoldWhoseWaitOnTheOwnersDeleteEndsIsAConflictNotAnOwnerGone) {
  if (!StoreReady()) return;
  // The owner's delete under way, not yet committed: a hold waits for it, and its wait ends
  // (after a second here). The owner is still there: the add may be tried again, and is never
  // told its owner is gone.
  TConnection deleter = Open();
  ZEN_Result locked;
  ASSERT_EQ(deleter->LockDeletedRow(ZEN_Folder::Descriptor(), Folder, locked), 1) << locked.Message;
  ASSERT_TRUE(DeleteFolder(*deleter, Folder));
  {
    TConnection adder = QuickConnection();
    ZEN_Result held;
    EXPECT_EQ(Hold(*adder, Folder, held), -1) << held.Message;
    EXPECT_TRUE(held.Failure.Is(TStoreFailureKind::Deadlock)) << held.Message;
    EXPECT_EQ(held.Message, cDatabaseDeadlockMessage);
    adder->RollbackTransaction();
  }
  deleter->RollbackTransaction();
  TConnection adder = QuickConnection();
  ZEN_Result held;
  EXPECT_EQ(Hold(*adder, Folder, held), 1) << held.Message;
  adder->RollbackTransaction();
}

TEST_P(RowHoldsTest, ATransactionHoldsWhatItLockedAndLocksWhatItHolds) {
  if (!StoreReady()) return;
  ZEN_Result r;
  // A transaction that locked the row holds it too (a group that changes a folder, then adds
  // into it), and one that holds it may lock it (a group that adds into a folder, then
  // deletes what it added and the folder).
  TConnection group = QuickConnection();
  ASSERT_EQ(Lock(*group, Folder, r), 1) << r.Message;
  EXPECT_EQ(Hold(*group, Folder, r), 1) << r.Message;
  const std::string other = AddFolder("", group.get());
  EXPECT_EQ(Hold(*group, other, r), 1) << r.Message;
  EXPECT_EQ(Lock(*group, other, r), 1) << r.Message;
  group->CommitTransaction();
}

TEST_P(RowHoldsTest, AnOwnersDeleteMeetingOpenAddsHoldsNoAddMeanwhileAndNotItsOwn) {
  if (!StoreReady()) return;
  TConnection adder = Open();
  ZEN_Result r;
  ASSERT_EQ(Hold(*adder, Folder, r), 1) << r.Message;
  AddFolder(Folder, adder.get());
  // The delete, on a connection whose lock bound is the engine's default: it waits for the open
  // add its own bound and is refused.
  std::atomic<int> locked{2};
  ZEN_Result lock;
  std::thread deleter([&] {
    TConnection connection = Open();
    locked = connection->LockDeletedRow(ZEN_Folder::Descriptor(), Folder, lock);
    connection->RollbackTransaction();
  });
  if (Firebird()) {
    // While its read of the holds waits (it shows in the engine's monitoring as running), an add
    // into the owner goes on: a wait would end in the lock conflict after a second.
    const bool waiting = WaitsIn(RowHoldTableOf("ZEN_Folder") + " WHERE", [&] { return locked != 2; });
    if (waiting) {
      TConnection other = QuickConnection();
      ZEN_Result held;
      EXPECT_EQ(Hold(*other, Folder, held), 1) << held.Message;
      AddFolder(Folder, other.get());
      other->CommitTransaction();
    }
  }
  deleter.join();
  EXPECT_EQ(locked.load(), -1);
  EXPECT_EQ(lock.Message, OwnerBusyMessage(ZEN_Folder::Descriptor()));
  // The transaction's own holds stand in the way of no delete of its own (a group that adds
  // into a folder and then deletes what it added and the folder).
  ZEN_Result own;
  EXPECT_EQ(adder->LockDeletedRow(ZEN_Folder::Descriptor(), Folder, own), 1) << own.Message;
  adder->RollbackTransaction();
}

TEST_P(RowHoldsTest, AnOwnersDeleteMeetingAnOpenChangeOfItIsRefusedAtTheBoundNotItsOwn) {
  if (!StoreReady()) return;
  // A transaction that changed the owner's row and runs on (a group that updated a folder):
  // the owner's delete, on a connection whose lock bound is the engine's default, waits for
  // it its own bound and is refused, alone or among other rows, on every engine.
  TConnection changer = Open();
  ZEN_Result r;
  ASSERT_EQ(Lock(*changer, Folder, r), 1) << r.Message;
  const std::string other = AddFolder("");
  for (const std::vector<std::string>& rows : {std::vector<std::string>{Folder}, std::vector<std::string>{other, Folder}}) {
    int locked = 2;
    ZEN_Result lock;
    std::thread deleter([&] {
      TConnection connection = Open();
      locked = rows.size() == 1 ? connection->LockDeletedRow(ZEN_Folder::Descriptor(), rows[0], lock)
                                : connection->LockDeletedRows(ZEN_Folder::Descriptor(), rows, lock);
      connection->RollbackTransaction();
    });
    deleter.join();
    EXPECT_EQ(locked, -1) << rows.size();
    EXPECT_EQ(lock.Message, OwnerBusyMessage(ZEN_Folder::Descriptor()));
  }
  // Its own change is no bar to its own delete (a group that updates a folder, then deletes it).
  ZEN_Result own;
  EXPECT_EQ(changer->LockDeletedRow(ZEN_Folder::Descriptor(), Folder, own), 1) << own.Message;
  EXPECT_EQ(changer->LockDeletedRows(ZEN_Folder::Descriptor(), {Folder, other}, own), 1) << own.Message;
  EXPECT_TRUE(DeleteFolder(*changer, Folder));
  changer->RollbackTransaction();
  // Once it ended, the delete goes on.
  TConnection deleter = Open();
  ZEN_Result lock;
  EXPECT_EQ(deleter->LockDeletedRow(ZEN_Folder::Descriptor(), Folder, lock), 1) << lock.Message;
  deleter->RollbackTransaction();
}

TEST_P(RowHoldsTest, TheSecondOfTwoDeletesOfOneRowIsAConflictToSendAgain) {
  // MariaDB: the second delete's lock ahead waits for the first and is refused (above).
  if (!StoreReady() || !Firebird()) return;
  TConnection first = Open();
  ASSERT_TRUE(DeleteFolder(*first, Folder));
  std::atomic<bool> ended{false};
  ZEN_EditResultList second;
  std::thread deleter([&] {
    TConnection connection = Open();
    StringList guids;
    guids.Add(Folder);
    connection->DeleteObjects(guids, ZEN_Folder::Descriptor(), true, second);
    connection->RollbackTransaction();
    ended = true;
  });
  // The second waits for the first, which then commits: the row it waited for is gone.
  EXPECT_TRUE(WaitsIn("DELETE FROM", [&] { return ended.load(); })) << "the second delete did not wait";
  first->CommitTransaction();
  deleter.join();
  ASSERT_FALSE(second.Success);
  EXPECT_TRUE(second.GetFirstFailure().Is(TStoreFailureKind::Deadlock)) << second.GetFirstErrorMessage();
  EXPECT_EQ(second.GetFirstErrorMessage(), cDatabaseDeadlockMessage);
}

// The work the engine did for the connection so far: on Firebird the rows its attachment
// inserted (read from the monitoring tables in a transaction of another connection, each read
// a fresh view), on MariaDB the statements its session ran.
class TEngineWork {
 public:
  using TConnect = std::function<std::unique_ptr<TDataConnection_AbstractDB>()>;
  TEngineWork(TConnect AConnect, TDataConnection_AbstractDB& AConnection, bool AFirebird)
      : FConnect(std::move(AConnect)), FConnection(AConnection), FFirebird(AFirebird) {
    if (FFirebird) FAttachment = Scalar(AConnection, "SELECT CURRENT_CONNECTION FROM RDB$DATABASE");
  }
  // The work done since the last call, less what reading it costs.
  int64_t Since() {
    const int64_t now = Read();
    const int64_t done = now - FLast - FReading;
    FLast = now;
    return done;
  }
  // Learns what one reading costs (two readings in a row) and starts counting.
  void Start() {
    FLast = Read();
    FReading = Read() - FLast;
    FLast += FReading;
  }

 private:
  // Read without ending what the connection's transaction remembers (as GetRecordSet does).
  static int64_t Scalar(TDataConnection_AbstractDB& AConnection, const std::string& ASQL) {
    std::unique_ptr<TAnyDBRecordset> rs = AConnection.CreateRecordSet(ASQL, false);
    rs->Open();
    const int64_t value = rs->Eof() ? -1 : rs->Fields(0)->AsInteger();
    rs->Close();
    return value;
  }
  int64_t Read();

  TConnect FConnect;
  TDataConnection_AbstractDB& FConnection;
  bool FFirebird;
  int64_t FAttachment = 0, FLast = 0, FReading = 0;
};

TEST_P(RowHoldsTest, ATransactionHoldsAnOwnerOnceForAllItsAdds) {
  if (!StoreReady()) return;
  TConnection holder = Open();
  TEngineWork work([this] { return Connect(); }, *holder, Firebird());
  work.Start();
  ZEN_Result r;
  ASSERT_EQ(Hold(*holder, Folder, r), 1) << r.Message;
  EXPECT_GT(work.Since(), 0) << "the first hold did nothing in the store";
  // The adds of a group or a call into one owner: the hold taken first lasts to the end.
  for (int i = 0; i < 4; ++i) ASSERT_EQ(Hold(*holder, Folder, r), 1) << r.Message;
  EXPECT_EQ(work.Since(), 0) << "a later hold of the owner in the same transaction held it again";
  // A row the transaction added itself is seen by no other before the commit.
  const std::string own = AddFolder("", holder.get());
  work.Since();
  ASSERT_EQ(Hold(*holder, own, r), 1) << r.Message;
  EXPECT_EQ(work.Since(), 0) << "the transaction held a row it added itself";
  holder->CommitTransaction();
  // The next transaction holds again, and a rolled-back one leaves nothing held behind.
  for (const bool commit : {false, true}) {
    holder->StartTransaction();
    work.Since();
    ASSERT_EQ(Hold(*holder, Folder, r), 1) << r.Message;
    EXPECT_GT(work.Since(), 0) << "a new transaction took the hold of an ended one for its own";
    if (commit)
      holder->CommitTransaction();
    else
      holder->RollbackTransaction();
  }
}

int64_t TEngineWork::Read() {
  if (!FFirebird)
    return Scalar(FConnection,
                  "SELECT SUM(VARIABLE_VALUE) FROM information_schema.SESSION_STATUS WHERE VARIABLE_NAME IN "
                  "('COM_SELECT', 'COM_STMT_EXECUTE', 'COM_INSERT', 'COM_DELETE')");
  const std::unique_ptr<TDataConnection_AbstractDB> monitor = FConnect();
  monitor->StartTransaction();
  const int64_t inserted = Scalar(*monitor,
                                  "SELECT r.MON$RECORD_INSERTS FROM MON$ATTACHMENTS a JOIN MON$RECORD_STATS r ON "
                                  "r.MON$STAT_ID = a.MON$STAT_ID WHERE a.MON$ATTACHMENT_ID = " +
                                      std::to_string(FAttachment));
  monitor->RollbackTransaction();
  return inserted;
}

TEST_P(RowHoldsTest, AStoreWithoutItsTableOfHoldsTakesTurnsInstead) {
  if (!StoreReady() || !Firebird()) return;  // MariaDB holds the row's own shared lock
  Execute("DROP TABLE " + RowHoldTableOf("ZEN_Folder"));
  TConnection first = Open();
  ZEN_Result r;
  ASSERT_EQ(Hold(*first, Folder, r), 1) << r.Message;
  {
    TConnection second = QuickConnection();
    ZEN_Result held;
    EXPECT_EQ(Hold(*second, Folder, held), -1) << "without the table, holds are the row's lock";
    second->RollbackTransaction();
  }
  first->CommitTransaction();
  TConnection second = QuickConnection();
  EXPECT_EQ(Hold(*second, Folder, r), 1) << r.Message;
  second->CommitTransaction();
  // The upkeep's reading of the tables passes over the missing one.
  std::string error;
  TConnection upkeep = Connect();
  EXPECT_TRUE(CollectRowHolds(*upkeep, error)) << error;
}

TEST_P(RowHoldsTest, EveryOwnerHasItsTableOfHoldsWhereTheEngineKeepsThem) {
  if (!StoreReady()) return;
  // Each class that rows hang on (an owner in the table of owners, or a container of folders,
  // items and revisions) has a table of holds.
  std::vector<TZEN_Class> owners = {ZEN_Folder::Descriptor(), ZEN_Item::Descriptor(), ZEN_ItemRevision::Descriptor()};
  for (const TOwnedRows& owned : OwnedRowClasses())
    for (const TRowOwner& owner : owned.Owners) owners.push_back(owner.OwnerClass());
  TConnection connection = Connect();
  for (TZEN_Class owner : owners) {
    const TZEN_AdapterClass adapter = GetAdapterByClass(owner);
    ASSERT_TRUE(adapter) << owner->ClassName();
    const std::string holds = RowHoldTableOf(adapter->UpdateTableName());
    ASSERT_FALSE(holds.empty()) << owner->ClassName() << " has no table of holds";
    EXPECT_EQ(connection->SchemaObjectExists(TSchemaObjectKind::Table, holds, {}), Firebird()) << holds;
  }
  // Holds leave nothing behind once their transactions end, and the upkeep's reading of the
  // tables passes.
  for (int i = 0; i < 3; ++i) {
    TConnection holder = Open();
    ZEN_Result r;
    ASSERT_EQ(Hold(*holder, Folder, r), 1) << r.Message;
    holder->CommitTransaction();
  }
  if (Firebird()) {
    TConnection reader = Connect();
    std::unique_ptr<TAnyDBRecordset> rs = reader->GetRecordSet("SELECT COUNT(*) FROM " + RowHoldTableOf("ZEN_Folder"), false);
    rs->Open();
    EXPECT_EQ(rs->Fields(0)->AsInteger(), 0);
    rs->Close();
  }
  std::string error;
  EXPECT_TRUE(CollectRowHolds(*connection, error)) << error;
}

INSTANTIATE_TEST_SUITE_P(Engines, RowHoldsTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
