// The connections of the request contexts, on real stores of both engines: a request takes
// its connection from the process's pool of the configured data source, bound to its
// caller, and gives it back when it ends, so that the next request takes it up; one left in
// a transaction is not kept. The pool itself is tested beside it (data/ConnectionPool_test.cpp).
#include "domain/zen_Requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data/ConnectionPool.h"
#include "tests/support/DomainRequestTests.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

class RequestConnectionsTest : public ::testing::TestWithParam<TStoreEngine> {
 protected:
  void SetUp() override {
    DataConnectionPool().Clear();
    Fixture = std::make_unique<TDomainFixture>(GetParam());
    std::string why;
    QUARN_REQUIRE_REAL_PART(Fixture->Open(why)) << why;
  }
  void TearDown() override {
    DataConnectionPool().Clear();
    Fixture.reset();
  }
  // The number of folders a request reads, and its connection.
  static TDataConnection_Abstract* ReadThrough(TActionRequest& ARequest) {
    ZEN_GetResult result;
    EXPECT_EQ(ARequest.Connection().GetObjectsCount("", ZEN_Folder::Descriptor(), result), 0);
    EXPECT_TRUE(result.Success) << result.Message;
    return &ARequest.Connection();
  }
  std::unique_ptr<TDomainFixture> Fixture;
};

TEST_P(RequestConnectionsTest, ARequestGivesItsConnectionBackAndTheNextTakesItUp) {
  TDataConnection_Abstract* first = nullptr;
  {
    TActionRequest request;
    first = ReadThrough(request);
    EXPECT_EQ(first->AccessControl(), &request.AccessControl()) << "bound to the request's caller";
    EXPECT_EQ(DataConnectionPool().IdleCount(), 0u);
    EXPECT_EQ(DataConnectionPool().InUseCount(), 1u);
  }
  EXPECT_EQ(DataConnectionPool().IdleCount(), 1u);
  EXPECT_EQ(DataConnectionPool().InUseCount(), 0u);
  {
    TActionRequest request;
    EXPECT_EQ(ReadThrough(request), first);
    EXPECT_EQ(DataConnectionPool().IdleCount(), 0u);
    // A second request at the same time gets a connection of its own.
    TActionRequest other;
    EXPECT_NE(ReadThrough(other), first);
  }
  EXPECT_EQ(DataConnectionPool().IdleCount(), 2u);
  // A request that ends in a transaction leaves its connection to no one.
  {
    TActionRequest request;
    ReadThrough(request);
    request.Connection().StartTransaction();
  }
  EXPECT_EQ(DataConnectionPool().IdleCount(), 1u);
  EXPECT_EQ(DataConnectionPool().InUseCount(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Engines, RequestConnectionsTest,
                         ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL), EngineTestName);

}  // namespace
}  // namespace quarn
