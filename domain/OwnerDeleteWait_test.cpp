// Owners' deletes that meet open adds into the owners, on real stores of both engines: each
// busy owner is refused with the owner-busy text and nothing of it is deleted, and one call
// that names several busy owners waits for them the one bound in all: its first busy owner
// waits, each later one is tried without a wait (refused at once when busy, taken when free).
// The bound is the call's own: each call, on any thread, starts with the whole of it. What the
// engines were asked shows in the process's counts of waits (OwnerDeleteWaitCounts); the time
// a call took is printed, never asserted.
#include "data/OwnerDeleteWait.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "data/SystemConnectorsIBO.h"
#include "data/zen_DataSource.h"
#include "domain/API_RequestHandlers.h"
#include "tests/support/BusinessRuleStores.h"
#include "tests/support/LogCapture.h"
#include "tests/support/OpenAdds.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// The waits the engines were given since the object was made.
struct TWaitsSince {
  TOwnerDeleteWaitCounts Before = OwnerDeleteWaitCounts();
  int64_t Waited() const { return OwnerDeleteWaitCounts().Waited - Before.Waited; }
  int64_t Unwaited() const { return OwnerDeleteWaitCounts().Unwaited - Before.Unwaited; }
};

class OwnerDeleteWaitTest : public TBusinessRuleStoreTest {
 protected:
  std::string AddFolder(const std::string& AHRID) {
    auto folder = std::make_unique<ZEN_Folder>();
    folder->HRID = AHRID;
    folder->FolderTypeGUID = cFolderTypeGUID;
    folder->ParentFolderGUID = cRootFolderGUID;
    const TWriteOutcome added = Add(ZEN_Folder::Descriptor(), std::move(folder));
    EXPECT_TRUE(added.Success) << AHRID << ": " << added.Message;
    return added.GUID;
  }
  std::vector<std::string> AddFolders(const std::string& APrefix, int ACount) {
    std::vector<std::string> folders;
    for (int i = 0; i < ACount; ++i) folders.push_back(AddFolder(APrefix + " " + std::to_string(i)));
    return folders;
  }
  // One call that deletes the folders, a request of its own; its results.
  static std::unique_ptr<ZEN_EditResultList> DeleteInOneCall(const std::vector<std::string>& AFolders,
                                                             double* ASeconds = nullptr) {
    StringList guids;
    for (const std::string& guid : AFolders) guids.Add(guid);
    auto results = std::make_unique<ZEN_EditResultList>();
    TActionRequest call;
    const auto began = std::chrono::steady_clock::now();
    DeleteImplementation(ZEN_Folder::Descriptor(), call, guids, *results);
    if (ASeconds) *ASeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    EXPECT_EQ(results->Results.Count(), static_cast<int>(AFolders.size()));
    return results;
  }
  static std::string MessageAt(const ZEN_EditResultList& AResults, int AIndex) {
    return AResults.Results.GetItems(AIndex)->Message;
  }
  int Stored(const std::vector<std::string>& AFolders) {
    return StoredCount(ZEN_Folder::Descriptor(), TSqlCondition::In("GUID", AFolders));
  }
};

TEST_P(OwnerDeleteWaitTest, OneCallWaitsForItsBusyOwnersTheOneBoundInAll) {
  if (!StoreReady()) return;
  const std::string busy = OwnerBusyMessage(ZEN_Folder::Descriptor());
  const std::vector<std::string> folders = AddFolders("Busy", 3);
  const std::string free = AddFolder("Free");
  TOpenAdds adds;
  for (const std::string& folder : folders) adds.Into(folder, cFolderTypeGUID);
  // Each call of one busy folder waits the whole bound and is refused.
  for (int call = 0; call < 2; ++call) {
    const TWaitsSince waits;
    double seconds = 0;
    const auto results = DeleteInOneCall({folders[0]}, &seconds);
    EXPECT_EQ(MessageAt(*results, 0), busy);
    EXPECT_EQ(waits.Waited(), 1);
    EXPECT_EQ(waits.Unwaited(), 0);
    std::printf("[owner wait] one call deleting 1 busy folder: %.2f s\n", seconds);
  }
  // One call of the three and a free one among them: the first waits and is refused, each
  // later busy one is refused without a wait, the free one is deleted without one.
  {
    const TWaitsSince waits;
    double seconds = 0;
    const auto results = DeleteInOneCall({folders[0], folders[1], free, folders[2]}, &seconds);
    EXPECT_FALSE(results->Success);
    for (const int refused : {0, 1, 3}) EXPECT_EQ(MessageAt(*results, refused), busy) << refused;
    EXPECT_TRUE(results->Results.GetItems(2)->Success) << MessageAt(*results, 2);
    EXPECT_EQ(waits.Waited(), 1);
    EXPECT_EQ(waits.Unwaited(), 3);
    std::printf("[owner wait] one call deleting 3 busy folders and a free one: %.2f s\n", seconds);
  }
  EXPECT_EQ(Stored(folders), 3);
  EXPECT_EQ(Stored({free}), 0);
  // Once the adds ended, one call deletes them all (each tried with a bound, none waiting).
  adds.End();
  const auto results = DeleteInOneCall(folders);
  EXPECT_TRUE(results->Success) << results->GetFirstErrorMessage();
  EXPECT_EQ(Stored(folders), 0);
}

TEST_P(OwnerDeleteWaitTest, EachCallHasTheWholeBoundWhateverAnotherCallSpent) {
  if (!StoreReady()) return;
  const std::string busy = OwnerBusyMessage(ZEN_Folder::Descriptor());
  const std::vector<std::string> folders = AddFolders("Busy", 2);
  TOpenAdds adds;
  for (const std::string& folder : folders) adds.Into(folder, cFolderTypeGUID);
  {
    // A call whose bound is spent (its first busy owner refused) ...
    TOwnerDeleteWaitScope spent;
    {
      const TWaitsSince waits;
      EXPECT_EQ(MessageAt(*DeleteInOneCall({folders[0]}), 0), busy);
      EXPECT_EQ(waits.Waited(), 1);
    }
    // ... leaves another thread's call its whole bound: it waits for its busy owner too.
    {
      const TWaitsSince waits;
      std::string message;
      std::thread other([&] { message = MessageAt(*DeleteInOneCall({folders[1]}), 0); });
      other.join();
      EXPECT_EQ(message, busy);
      EXPECT_EQ(waits.Waited(), 1);
      EXPECT_EQ(waits.Unwaited(), 0);
    }
    // A delete run within the call joins its wait: no wait left.
    {
      const TWaitsSince waits;
      EXPECT_EQ(MessageAt(*DeleteInOneCall({folders[1]}), 0), busy);
      EXPECT_EQ(waits.Waited(), 0);
      EXPECT_EQ(waits.Unwaited(), 1);
    }
  }
  // The next call on the same thread starts with the whole bound again.
  const TWaitsSince waits;
  EXPECT_EQ(MessageAt(*DeleteInOneCall({folders[1]}), 0), busy);
  EXPECT_EQ(waits.Waited(), 1);
  EXPECT_EQ(waits.Unwaited(), 0);
  EXPECT_EQ(Stored(folders), 2);
}

// On Firebird the read that waits for the adds into an owner runs in a transaction of its
// own, beside the delete's; each transaction costs the engine writes of its pages. One call
// that deletes many free folders reads their holds in one such transaction, not one each:
// the call starts its deletes' transactions and one more, and the reads' transaction has ended
// when it returns (the connection's own transaction of the reads before a delete stays open
// with it).
TEST_P(OwnerDeleteWaitTest, OneCallReadsTheHoldsOfItsOwnersInOneTransaction) {
  if (!StoreReady() || GetParam() != TStoreEngine::Firebird) return;
  const int count = 40;
  const std::vector<std::string> folders = AddFolders("Many", count);
  std::vector<std::string> lines;
  {
    const TDebugOutCapture capture;
    TStringList options;
    options.Add("Transaction=True");
    SQLDBMonitor().Configure(true, options);
    const auto results = DeleteInOneCall(folders);
    SQLDBMonitor().Configure(false, TStringList());
    lines = capture.Lines();
    EXPECT_TRUE(results->Success) << results->GetFirstErrorMessage();
  }
  EXPECT_EQ(Stored(folders), 0);
  int started = 0, ended = 0;
  for (const std::string& line : lines) {
    if (!line.starts_with(cSQLMonitorPrefix)) continue;
    const std::string what = line.substr(std::string(cSQLMonitorPrefix).size());
    if (what == "Start transaction") ++started;
    if (what == "Commit" || what == "Rollback") ++ended;
  }
  // One transaction a folder's delete, the connection's for the reads before them and one for
  // the reads of the holds (a transaction of the store's upkeep on another thread meanwhile
  // may add one); one a folder more when each read of the holds has its own.
  EXPECT_GE(started, count + 2);
  EXPECT_LE(started, count + 3);
  EXPECT_LE(started - ended, 1);
}

// The seconds an owner's wait is given after the call spent part of its 2 s: the rest in whole
// seconds (the engines' unit), never more than the bound in all and a tenth of a second: an
// owner tried after free ones (a few milliseconds) keeps the whole bound, one tried after a
// wait that ended with its owner taken at 1.5 s gets 1 s (rounded up it got 1 s more: 2.5 s).
TEST(OwnerDeleteWaitSeconds, TheRestOfTheBoundInWholeSecondsNeverMoreThanItAndItsSlack) {
  using std::chrono::milliseconds;
  const struct {
    milliseconds Spent;
    int32_t Seconds;
  } cases[] = {{milliseconds(0), 2},    {milliseconds(5), 2},    {milliseconds(100), 2},  {milliseconds(101), 1},
               {milliseconds(900), 1},  {milliseconds(1100), 1}, {milliseconds(1101), 0}, {milliseconds(1500), 0},
               {milliseconds(1999), 0}, {milliseconds(2000), 0}, {milliseconds(5000), 0}};
  for (const auto& c : cases) {
    const int32_t seconds = OwnerDeleteWaitSecondsLeft(c.Spent);
    EXPECT_EQ(seconds, c.Seconds) << c.Spent.count() << " ms spent";
    // What the call may wait in all: what it spent and what this owner is given.
    EXPECT_LE(c.Spent.count() < 2000 ? c.Spent + std::chrono::seconds(seconds) : milliseconds(0),
              milliseconds(2100))
        << c.Spent.count() << " ms spent";
  }
}

// What a connection keeps for the owners' deletes of a call ends with the call, when the
// connection ends it (it goes back to the pool, or is freed), or when another is kept in its
// place; a call run within the call keeps it; without a call nothing is kept.
TEST(OwnerDeleteCallKeep, EndsWithTheCallItsConnectionOrTheNextKeep) {
  struct TCounted : TOwnerDeleteCallKeep {
    explicit TCounted(int& AEnded) : Ended(AEnded) {}
    ~TCounted() override { ++Ended; }
    int& Ended;
  };
  const int first = 1, second = 2;
  int ended = 0;
  auto keep = [&](const void* AConnection) {
    std::unique_ptr<TOwnerDeleteCallKeep> kept = std::make_unique<TCounted>(ended);
    const bool taken = KeepForOwnerDeleteCall(AConnection, kept);
    EXPECT_EQ(taken, kept == nullptr);
    return taken;
  };
  // Without a call: not kept (and left to the caller, who ends it).
  EXPECT_FALSE(keep(&first));
  EXPECT_EQ(ended, 1);
  EXPECT_EQ(OwnerDeleteCallKept(&first), nullptr);
  ended = 0;
  {
    TOwnerDeleteWaitScope call;
    EXPECT_TRUE(keep(&first));
    EXPECT_NE(OwnerDeleteCallKept(&first), nullptr);
    EXPECT_EQ(OwnerDeleteCallKept(&second), nullptr) << "another connection's keep";
    // Another connection ending its own leaves it.
    EndOwnerDeleteCallKeep(&second);
    EXPECT_EQ(ended, 0);
    {
      TOwnerDeleteWaitScope within;
      EXPECT_NE(OwnerDeleteCallKept(&first), nullptr);
    }
    EXPECT_EQ(ended, 0) << "a call within the call ended the keep";
    // Its connection ends it.
    EndOwnerDeleteCallKeep(&first);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(OwnerDeleteCallKept(&first), nullptr);
    // A keep in its place ends it.
    EXPECT_TRUE(keep(&first));
    EXPECT_TRUE(keep(&second));
    EXPECT_EQ(ended, 2);
    EXPECT_EQ(OwnerDeleteCallKept(&first), nullptr);
    EXPECT_NE(OwnerDeleteCallKept(&second), nullptr);
  }
  // The call's end ends it; the next call starts with nothing kept.
  EXPECT_EQ(ended, 3);
  TOwnerDeleteWaitScope next;
  EXPECT_EQ(OwnerDeleteCallKept(&second), nullptr);
}

INSTANTIATE_TEST_SUITE_P(Engines, OwnerDeleteWaitTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
