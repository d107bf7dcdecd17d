/*
 * Checks how the pool behind DataConnectionPool() hands out, keeps and drops data connections,
 * against stores of two engines. Two tests go through TActionRequest, which takes a connection
 * when it is used and returns it when the request is destroyed; the other two call Take and Give
 * directly. IdleCount counts only connections waiting in the pool, not those in use. The pool
 * outlives a single test, so the fixture clears it before and after each one.
 */
#include "domain/ConnectionPool.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "domain/zen_Manager.h"
#include "domain/zen_Requests.h"
#include "tests/support/DomainStores.h"
#include "tests/support/RealPart.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

class ConnectionPoolTest : public ::testing::TestWithParam<TStoreEngine> {
 protected:
  // Empties the pool first, so that connections left by an earlier test cannot upset the IdleCount
  // checks.
  void SetUp() override {
    DataConnectionPool().Clear();
    Fixture = std::make_unique<TDomainFixture>(GetParam());
    std::string why;
    QUARN_REQUIRE_REAL_PART(Fixture->Open(why)) << why;
  }
  void TearDown() override {
    // Drops the idle connections while the store they were opened on still exists.
    DataConnectionPool().Clear();
    Fixture.reset();
  }
  // The number of folders a new request context reads, and its connection.
  static TDataConnection_Abstract* ReadThrough(TActionRequest& ARequest) {
    // Zero is the expected count, so result.Success is needed to tell an empty store from a failed
    // read.
    ZEN_GetResult result;
    EXPECT_EQ(ARequest.Connection().GetObjectsCount("", ZEN_Folder::Descriptor(), result), 0);
    EXPECT_TRUE(result.Success) << result.Message;
    return &ARequest.Connection();
  }
  std::unique_ptr<TDomainFixture> Fixture;
};

TEST_P(ConnectionPoolTest, TheNextRequestTakesUpTheConnectionOfTheLast) {
  TDataConnection_Abstract* first = nullptr;
  {
    TActionRequest request;
    first = ReadThrough(request);
    EXPECT_EQ(DataConnectionPool().IdleCount(), 0u);
  }
  EXPECT_EQ(DataConnectionPool().IdleCount(), 1u);
  {
    TActionRequest request;
    // The first connection is still alive in the pool, so equal addresses mean the same object and
    // not reused memory.
    EXPECT_EQ(ReadThrough(request), first);
    EXPECT_EQ(DataConnectionPool().IdleCount(), 0u);
    // A second request at the same time gets a connection of its own.
    TActionRequest other;
    EXPECT_NE(ReadThrough(other), first);
  }
  // Both requests have ended, and each gave back its own connection.
  EXPECT_EQ(DataConnectionPool().IdleCount(), 2u);
}

TEST_P(ConnectionPoolTest, AConnectionLeftInATransactionIsNotKept) {
  {
    TActionRequest request;
    ReadThrough(request);
    // Neither committed nor rolled back before the request ends.
    request.Connection().StartTransaction();
  }
  EXPECT_EQ(DataConnectionPool().IdleCount(), 0u);
}

TEST_P(ConnectionPoolTest, AKeptConnectionIsBoundToNoCaller) {
  std::unique_ptr<TDataSource_Abstract> source = Fixture->Store.NewDataSource();
  std::shared_ptr<TDataSource_Abstract> shared(std::move(source));
  std::unique_ptr<TDataConnection_Abstract> connection = DataConnectionPool().Take(shared);
  TDataConnection_Abstract* kept = connection.get();
  TAccessControl_None caller;
  // The caller is a local object; a binding kept in the pool could outlive it.
  connection->SetAccessControl(&caller);
  DataConnectionPool().Give(shared, std::move(connection));
  std::unique_ptr<TDataConnection_Abstract> again = DataConnectionPool().Take(shared);
  // Without the same object, the check of its access control would prove nothing.
  ASSERT_EQ(again.get(), kept);
  EXPECT_EQ(again->AccessControl(), nullptr);
  DataConnectionPool().Give(shared, std::move(again));

  // A request of another data source frees what the first one left.
  std::shared_ptr<TDataSource_Abstract> other(Fixture->Store.NewDataSource().release());
  const std::weak_ptr<TDataSource_Abstract> replaced = shared;
  // From here only the pool can still hold the first data source, so the weak pointer shows when
  // it lets go.
  shared.reset();
  std::unique_ptr<TDataConnection_Abstract> fresh = DataConnectionPool().Take(other);
  EXPECT_NE(fresh, nullptr);
  EXPECT_TRUE(replaced.expired());
  EXPECT_EQ(DataConnectionPool().IdleCount(), 0u);
}

TEST_P(ConnectionPoolTest, NoMoreThanTheLimitIsKept) {
  std::shared_ptr<TDataSource_Abstract> source(Fixture->Store.NewDataSource().release());
  std::vector<std::unique_ptr<TDataConnection_Abstract>> taken;
  // All are taken before any is given back; otherwise a single connection would go round and the
  // limit would never be reached.
  for (size_t i = 0; i < cMaxIdleDataConnections + 2; ++i) taken.push_back(DataConnectionPool().Take(source));
  for (auto& connection : taken) DataConnectionPool().Give(source, std::move(connection));
  EXPECT_EQ(DataConnectionPool().IdleCount(), cMaxIdleDataConnections);
}

INSTANTIATE_TEST_SUITE_P(Engines, ConnectionPoolTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         [](const auto& info) { return std::string(EngineName(info.param)); });

}  // namespace
}  // namespace quarn
