// The pool of data connections on real stores of both engines: a connection given back is
// taken up by the next use of its data source, one in a transaction or broken is freed, no
// more than the bound are kept, users beyond the bound wait and all succeed, in the order they
// came, idle ones are freed by time and upkeep leaves them as idle as they were. Each use below takes and gives
// back as a request context does (TPooledUse).
#include "data/ConnectionPool.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <chrono>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/BackgroundThreads.h"
#include "data/API_Objects.h"
#include "data/DatabaseCallBound.h"
#include "data/RowCounts.h"
#include "data/StoreUpkeep.h"
#include "tests/support/DataStores.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// One use of the process-wide pool as a request context makes it: a connection of the
// source taken on first use, given back (whatever its state) when the use ends.
class TPooledUse {
 public:
  explicit TPooledUse(std::shared_ptr<TDataSource_Abstract> ASource) : FSource(std::move(ASource)) {}
  ~TPooledUse() { DataConnectionPool().Give(std::move(FSource), std::move(FConnection)); }
  TPooledUse(const TPooledUse&) = delete;
  TPooledUse& operator=(const TPooledUse&) = delete;
  TDataConnection_Abstract& Connection() {
    if (!FConnection) FConnection = DataConnectionPool().Take(FSource);
    return *FConnection;
  }

 private:
  std::shared_ptr<TDataSource_Abstract> FSource;
  std::unique_ptr<TDataConnection_Abstract> FConnection;
};

class ConnectionPoolTest : public TDataStoreTest {
 protected:
  void SetUp() override {
    DataConnectionPool().Clear();
    TDataStoreTest::SetUp();
  }
  void TearDown() override {
    DataConnectionPool().Clear();
    TDataStoreTest::TearDown();
  }
  // The number of folders a use reads, and its connection.
  static TDataConnection_Abstract* ReadThrough(TPooledUse& AUse) {
    ZEN_GetResult result;
    EXPECT_EQ(AUse.Connection().GetObjectsCount("", ZEN_Folder::Descriptor(), result), 0);
    EXPECT_TRUE(result.Success) << result.Message;
    return &AUse.Connection();
  }
};

TEST_P(ConnectionPoolTest, TheNextRequestTakesUpTheConnectionOfTheLast) {
  if (!StoreReady()) return;
  TDataConnection_Abstract* first = nullptr;
  {
    TPooledUse request(Source);
    first = ReadThrough(request);
    EXPECT_EQ(DataConnectionPool().IdleCount(), 0u);
  }
  EXPECT_EQ(DataConnectionPool().IdleCount(), 1u);
  {
    TPooledUse request(Source);
    EXPECT_EQ(ReadThrough(request), first);
    EXPECT_EQ(DataConnectionPool().IdleCount(), 0u);
    // A second request at the same time gets a connection of its own.
    TPooledUse other(Source);
    EXPECT_NE(ReadThrough(other), first);
  }
  EXPECT_EQ(DataConnectionPool().IdleCount(), 2u);
}

TEST_P(ConnectionPoolTest, AConnectionLeftInATransactionIsNotKept) {
  if (!StoreReady()) return;
  {
    TPooledUse request(Source);
    ReadThrough(request);
    request.Connection().StartTransaction();
  }
  EXPECT_EQ(DataConnectionPool().IdleCount(), 0u);
}

// A connection the pool does not keep is freed while its source lives, even when the call
// held the source's last reference (the address sanitizer pass sees the difference).
TEST_P(ConnectionPoolTest, AConnectionNotKeptGoesBeforeItsSource) {
  if (!StoreReady()) return;
  TDataConnectionPool pool(1);
  std::shared_ptr<TDataSource_Abstract> source = Store->NewDataSource();
  std::unique_ptr<TDataConnection_Abstract> connection = pool.Take(source);
  ASSERT_TRUE(connection);
  connection->StartTransaction();  // so it is not kept
  pool.Give(std::move(source), std::move(connection));
  EXPECT_EQ(pool.IdleCount(), 0u);
}

TEST_P(ConnectionPoolTest, AKeptConnectionIsBoundToNoCaller) {
  if (!StoreReady()) return;
  std::unique_ptr<TDataSource_Abstract> source = Store->NewDataSource();
  std::shared_ptr<TDataSource_Abstract> shared(std::move(source));
  std::unique_ptr<TDataConnection_Abstract> connection = DataConnectionPool().Take(shared);
  TDataConnection_Abstract* kept = connection.get();
  TTestDataCaller caller;
  connection->SetAccessControl(&caller);
  DataConnectionPool().Give(shared, std::move(connection));
  std::unique_ptr<TDataConnection_Abstract> again = DataConnectionPool().Take(shared);
  ASSERT_EQ(again.get(), kept);
  EXPECT_EQ(again->AccessControl(), nullptr);
  DataConnectionPool().Give(shared, std::move(again));

  // A request of another data source frees what the first one left.
  std::shared_ptr<TDataSource_Abstract> other(Store->NewDataSource().release());
  const std::weak_ptr<TDataSource_Abstract> replaced = shared;
  shared.reset();
  std::unique_ptr<TDataConnection_Abstract> fresh = DataConnectionPool().Take(other);
  EXPECT_NE(fresh, nullptr);
  EXPECT_TRUE(replaced.expired());
  EXPECT_EQ(DataConnectionPool().IdleCount(), 0u);
  // Every connection taken is given back (the pool counts them against its bound).
  DataConnectionPool().Give(other, std::move(fresh));
  EXPECT_EQ(DataConnectionPool().InUseCount(), 0u);
}

TEST_P(ConnectionPoolTest, NoMoreThanTheLimitIsKept) {
  if (!StoreReady()) return;
  std::shared_ptr<TDataSource_Abstract> source(Store->NewDataSource().release());
  std::vector<std::unique_ptr<TDataConnection_Abstract>> taken;
  // One thread that holds a connection never waits: it gets all it asks for.
  for (size_t i = 0; i < DataConnectionPool().Limit() + 2; ++i) taken.push_back(DataConnectionPool().Take(source));
  EXPECT_EQ(DataConnectionPool().InUseCount(), DataConnectionPool().Limit() + 2);
  for (auto& connection : taken) DataConnectionPool().Give(source, std::move(connection));
  EXPECT_EQ(DataConnectionPool().IdleCount(), DataConnectionPool().Limit());
  EXPECT_EQ(DataConnectionPool().InUseCount(), 0u);
}

TEST_P(ConnectionPoolTest, MoreUsersThanTheBoundAllSucceedAndTheBoundHolds) {
  if (!StoreReady()) return;
  std::shared_ptr<TDataSource_Abstract> source(Store->NewDataSource().release());
  constexpr size_t cBound = 2;
  constexpr int cUsers = 8, cRounds = 4;
  TDataConnectionPool pool(cBound);
  // The bound is what is held: no request may go on beyond it after waiting, however slow the
  // machine (a first attachment under a sanitizer on busy cores takes seconds).
  pool.SetWaitBound(std::chrono::hours(1));
  std::atomic<int> holding{0}, most{0}, failed{0}, done{0};
  std::set<TDataConnection_Abstract*> used;
  std::mutex usedLock;
  auto user = [&] {
    for (int round = 0; round < cRounds; ++round) {
      try {
        std::unique_ptr<TDataConnection_Abstract> connection = pool.Take(source);
        const int now = ++holding;
        for (int seen = most; now > seen && !most.compare_exchange_weak(seen, now);) {
        }
        {
          std::lock_guard lock(usedLock);
          used.insert(connection.get());
        }
        ZEN_GetResult result;
        connection->GetObjectsCount("", ZEN_Folder::Descriptor(), result);
        if (!result.Success) ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        --holding;
        pool.Give(source, std::move(connection));
        ++done;
      } catch (const std::exception&) {
        ++failed;
      }
    }
  };
  std::vector<std::thread> users;
  for (int i = 0; i < cUsers; ++i) users.emplace_back(user);
  for (std::thread& t : users) t.join();
  EXPECT_EQ(failed, 0);
  EXPECT_EQ(done, cUsers * cRounds);
  // The requests beyond the bound waited for a connection and took up one given back.
  EXPECT_LE(most, static_cast<int>(cBound));
  EXPECT_LE(used.size(), cBound);
  EXPECT_EQ(pool.InUseCount(), 0u);
  EXPECT_EQ(pool.IdleCount(), cBound);
}

TEST_P(ConnectionPoolTest, MoreRequestsThanTheBoundAtOnceAllSucceed) {
  if (!StoreReady()) return;
  const size_t users = DataConnectionPool().Limit() + 8;
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (size_t i = 0; i < users; ++i)
    threads.emplace_back([&] {
      try {
        TPooledUse request(Source);
        ZEN_GetResult result;
        request.Connection().GetObjectsCount("", ZEN_Folder::Descriptor(), result);
        if (!result.Success) ++failed;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      } catch (const std::exception&) {
        ++failed;
      }
    });
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed, 0);
  // Every request gave its connection back; the process's sweeper may still be running the
  // store's upkeep on one it borrowed, which it gives back when its pass ends.
  for (int i = 0; i < 6000 && DataConnectionPool().InUseCount() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(DataConnectionPool().InUseCount(), 0u);
  EXPECT_LE(DataConnectionPool().IdleCount(), DataConnectionPool().Limit());
}

TEST_P(ConnectionPoolTest, IdleConnectionsAreFreedWithoutARequest) {
  if (!StoreReady()) return;
  std::shared_ptr<TDataSource_Abstract> source(Store->NewDataSource().release());
  TDataConnectionPool pool(4);
  std::unique_ptr<TDataConnection_Abstract> first = pool.Take(source), second = pool.Take(source);
  pool.Give(source, std::move(first));
  pool.Give(source, std::move(second));
  ASSERT_EQ(pool.IdleCount(), 2u);
  const auto now = std::chrono::steady_clock::now();
  EXPECT_EQ(pool.FreeIdle(now), 0u);
  EXPECT_EQ(pool.IdleCount(), 2u);
  EXPECT_EQ(pool.FreeIdle(now + std::chrono::seconds(cDataConnectionIdleSeconds + 1)), 2u);
  EXPECT_EQ(pool.IdleCount(), 0u);
  // What is freed leaves the pool usable.
  std::unique_ptr<TDataConnection_Abstract> again = pool.Take(source);
  ZEN_GetResult result;
  again->GetObjectsCount("", ZEN_Folder::Descriptor(), result);
  EXPECT_TRUE(result.Success) << result.Message;
  pool.Give(source, std::move(again));
}

// The store's upkeep (counting, consolidating) borrows an idle connection now and then; the
// connection must still be freed a minute after its last request, or an idle child keeps
// its memory as long as the upkeep goes on.
TEST_P(ConnectionPoolTest, UpkeepOnAnIdleConnectionLeavesItAsIdleAsItWas) {
  if (!StoreReady()) return;
  std::shared_ptr<TDataSource_Abstract> source(Store->NewDataSource().release());
  TDataConnectionPool pool(2);
  pool.Give(source, pool.Take(source));
  const auto given = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  bool ran = false;
  ASSERT_TRUE(pool.OnIdleConnection([&](TDataConnection_Abstract& AConnection) {
    ZEN_GetResult result;
    AConnection.GetObjectsCount("", ZEN_Folder::Descriptor(), result);
    ran = result.Success;
  }));
  EXPECT_TRUE(ran);
  ASSERT_EQ(pool.IdleCount(), 1u);
  // A minute after the request gave it back, not after the upkeep did (100 ms later).
  EXPECT_EQ(pool.FreeIdle(given + std::chrono::seconds(cDataConnectionIdleSeconds) + std::chrono::milliseconds(50)),
            1u);
  EXPECT_FALSE(pool.OnIdleConnection([](TDataConnection_Abstract&) {})) << "nothing idle is left to borrow";
}

// The threads of this process, this one included.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// The end of a process (the web server's child, a test program) stops and joins the pool's
// sweeper, which may be running the store's upkeep on a connection, before exit() destroys
// what the upkeep uses: in a child of this program, a sweeper at work with a consolidation
// asked for, then the process's end. Nothing but the ending thread is left to run while the
// statics go, and the connection the upkeep borrowed is back.
TEST_P(ConnectionPoolTest, TheProcessEndStopsTheSweeperBeforeExit) {
  if (!StoreReady()) return;
  if (Firebird()) GTEST_SKIP() << "an embedded engine does not attach again after a fork";
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer starts no thread in a child forked from a process of threads";
#endif
  std::shared_ptr<TDataSource_Abstract> source(Store->NewDataSource().release());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int code = 0;
    try {
      TDataConnectionPool& pool = DataConnectionPool();
      pool.StartSweeping();
      const size_t before = ThreadCount();
      pool.Give(source, pool.Take(source));  // the sweeper of this process starts
      if (ThreadCount() != before + 1) code = 2;
      StoreUpkeep().NoteRowCountDeltas(cCountDeltasToConsolidate + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // lets a pass begin
      StopBackgroundThreads();
      if (ThreadCount() != before) code = 3;
      if (pool.InUseCount() != 0 || pool.IdleCount() != 1) code = 4;
    } catch (...) {
      code = 5;
    }
    source.reset();
    // Not exit(): the statics of this test program (its database server among them) are its
    // parent's to end.
    std::_Exit(code);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: no sweeper started; 3: a thread outlived the end; 4: a connection not back";
}

// A request that finds every connection in use waits its turn: a connection given back goes
// to the request that has waited longest, never to one that comes after it (a stream of
// short requests would otherwise keep a waiting one from its connection until its wait ran
// out, and then it attached anew).
TEST_P(ConnectionPoolTest, AConnectionGivenBackGoesToTheRequestThatWaitedLongest) {
  if (!StoreReady()) return;
  std::shared_ptr<TDataSource_Abstract> source(Store->NewDataSource().release());
  TDataConnectionPool pool(1);
  std::unique_ptr<TDataConnection_Abstract> held = pool.Take(source);
  std::atomic<bool> waiterServed{false};
  std::thread waiter([&] {
    std::unique_ptr<TDataConnection_Abstract> connection = pool.Take(source);
    waiterServed = true;
    pool.Give(source, std::move(connection));
  });
  for (int i = 0; i < 20000 && pool.WaitingCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_EQ(pool.WaitingCount(), 1u);
  // Given back and asked for again at once by another request of this thread: the waiting
  // one has it first, and this one waits until it is given back.
  TDataConnection_Abstract* const first = held.get();
  pool.Give(source, std::move(held));
  held = pool.Take(source);
  EXPECT_TRUE(waiterServed) << "a later request took the connection given back while another waited";
  EXPECT_EQ(held.get(), first);  // the one connection, taken up in turn
  pool.Give(source, std::move(held));
  waiter.join();
  EXPECT_EQ(pool.InUseCount(), 0u);
  EXPECT_EQ(pool.WaitingCount(), 0u);
  EXPECT_EQ(pool.IdleCount(), 1u);
}

// Requests that come while others wait queue behind them, in the order they came.
TEST_P(ConnectionPoolTest, WaitingRequestsAreServedInTheOrderTheyCame) {
  if (!StoreReady()) return;
  std::shared_ptr<TDataSource_Abstract> source(Store->NewDataSource().release());
  TDataConnectionPool pool(1);
  std::unique_ptr<TDataConnection_Abstract> held = pool.Take(source);
  constexpr size_t cWaiters = 4;
  std::mutex orderLock;
  std::vector<size_t> order;
  std::vector<std::thread> waiters;
  for (size_t n = 0; n < cWaiters; ++n) {
    waiters.emplace_back([&, n] {
      std::unique_ptr<TDataConnection_Abstract> connection = pool.Take(source);
      {
        std::lock_guard lock(orderLock);
        order.push_back(n);
      }
      pool.Give(source, std::move(connection));
    });
    // The next one comes once this one waits.
    for (int i = 0; i < 20000 && pool.WaitingCount() <= n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(pool.WaitingCount(), n + 1);
  }
  pool.Give(source, std::move(held));
  for (std::thread& t : waiters) t.join();
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3}));
  EXPECT_EQ(pool.InUseCount(), 0u);
  EXPECT_EQ(pool.WaitingCount(), 0u);
}

TEST(DataConnectionBound, FromTheSetting) {
  const std::vector<std::pair<std::string, size_t>> cases = {
      {"", cDefaultDataConnections},  {"1", 1},   {"24", 24},  {"1000", 1000}, {"0", cDefaultDataConnections},
      {"1001", cDefaultDataConnections}, {"-3", cDefaultDataConnections}, {"8x", cDefaultDataConnections},
      {" 8", cDefaultDataConnections}, {"99999999999999999999999", cDefaultDataConnections},
  };
  for (const auto& [value, bound] : cases) EXPECT_EQ(DataConnectionsFromSetting(value), bound) << value;
}

// The engine's number of the attachment under a data connection.
std::string AttachmentId(TDataConnection_Abstract& AConnection) {
  auto& database = dynamic_cast<TDataConnection_AbstractDB&>(AConnection);
  std::unique_ptr<TAnyDBRecordset> rs = database.GetRecordSet("SELECT CURRENT_CONNECTION FROM RDB$DATABASE", false);
  rs->Open();
  return rs->Fields(0)->AsString();
}

// A connection whose attachment the engine ended (here another attachment deletes it from
// the monitoring tables, as an administrator does) answers once that the database is
// unavailable and is then freed, with the connections kept idle beside it: the next request
// attaches anew and is answered normally.
TEST(FirebirdConnectionPool, AConnectionTheEngineDroppedIsFreedAndTheNextRequestAttachesAnew) {
  DataConnectionPool().Clear();
  TDataStore store(TStoreEngine::Firebird);
  std::string why;
  QUARN_REQUIRE_REAL_PART(store.Open(why)) << why;
  const std::shared_ptr<TDataSource_Abstract> source(store.NewDataSource().release());
  std::string dropped;
  {
    // Two at once, so that two are kept; the one given back last (the first, which ends
    // last) is lent next.
    TPooledUse first(source), second(source);
    dropped = AttachmentId(first.Connection());
    EXPECT_NE(AttachmentId(second.Connection()), dropped);
  }
  ASSERT_EQ(DataConnectionPool().IdleCount(), 2u);
  {
    std::unique_ptr<TDataConnection_Abstract> admin = source->CreateConnection();
    std::string error;
    ASSERT_TRUE(dynamic_cast<TDataConnection_AbstractDB&>(*admin).ExecuteStatement(
        "DELETE FROM MON$ATTACHMENTS WHERE MON$ATTACHMENT_ID = " + dropped, error))
        << error;
  }
  {
    TPooledUse request(source);
    ZEN_GetResult result;
    request.Connection().GetObjectsCount("", ZEN_Folder::Descriptor(), result);
    EXPECT_FALSE(result.Success);
    EXPECT_EQ(result.Message, cDatabaseUnavailableMessage);
    EXPECT_TRUE(request.Connection().IsBroken());
  }
  EXPECT_EQ(DataConnectionPool().IdleCount(), 0u);
  {
    TPooledUse request(source);
    ZEN_GetResult result;
    request.Connection().GetObjectsCount("", ZEN_Folder::Descriptor(), result);
    EXPECT_TRUE(result.Success) << result.Message;
    EXPECT_NE(AttachmentId(request.Connection()), dropped);
  }
  EXPECT_EQ(DataConnectionPool().IdleCount(), 1u);
  DataConnectionPool().Clear();
}

// A wait for a free connection is no wait for the server's answer: a call whose bound (1 s)
// is far shorter than its wait in the pool's queue (a pool of one, held by another caller for
// longer than the pool lets anyone wait) goes on with a connection of its own beyond the bound
// once the pool's wait ends, and the server, which answers, answers it: it is never told that
// the server has not answered within its bound.
TEST_P(ConnectionPoolTest, AWaitForAFreeConnectionSpendsNoneOfTheCallsBound) {
  if (!StoreReady()) return;
  SetDatabaseCallBounds(1, 60);
  struct TRestore {
    ~TRestore() { SetDatabaseCallBounds(0, 0); }
  } restore;
  TDataConnectionPool pool(1);
  std::unique_ptr<TDataConnection_Abstract> held = pool.Take(Source);
  std::string failure;
  int64_t folders = -1;
  std::thread caller([&] {
    const TDatabaseCallScope call;
    std::unique_ptr<TDataConnection_Abstract> connection;
    try {
      connection = pool.Take(Source);
      ZEN_GetResult result;
      folders = connection->GetObjectsCount("", ZEN_Folder::Descriptor(), result);
      if (!result.Success) failure = result.Message;
    } catch (const std::exception& e) {
      failure = ClientFailureMessage(e) + " (" + ExceptionMessage(e) + ")";
    }
    pool.Give(Source, std::move(connection));
  });
  caller.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(folders, 0);
  ZEN_GetResult result;
  EXPECT_EQ(held->GetObjectsCount("", ZEN_Folder::Descriptor(), result), 0);
  EXPECT_TRUE(result.Success) << result.Message;
  pool.Give(Source, std::move(held));
}

INSTANTIATE_TEST_SUITE_P(Engines, ConnectionPoolTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
