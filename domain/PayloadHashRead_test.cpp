// The payload hash of a caller who may see only part of a shared payload: the folders shared
// with the caller must be read before any hash is answered.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "data/zen_DataSource.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/zen_Requests.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/DomainStores.h"
#include "tests/support/RealPart.h"
#include "tests/support/ThrownMessage.h"

namespace quarn {
namespace {

// A caller who sees part of a shared payload gets the hash of that part; when the folders
// shared with the caller cannot be read, the failure is the answer, never the empty hash
// of the full payload.
TEST(PayloadHash, AReadOfTheSharedFoldersThatFailsIsTheAnswer) {
  test_support::TDomainFixture fixture(test_support::TStoreEngine::Firebird);
  std::string why;
  QUARN_REQUIRE_REAL_PART(fixture.Open(why)) << why;
  RegisterExtRequestHandlers();
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->GUID = "5EED0000-0000-4000-8000-0000000000E7";
  revision->HRID = "E-7";
  revision->IsPayloadShared = true;
  TActionRequest request;
  test_support::UseTestCaller(request);
  // The access lists the shared folders are read through are gone.
  {
    auto& db = dynamic_cast<TDataConnection_AbstractDB&>(request.Connection());
    std::string error;
    db.StartTransaction();
    ASSERT_TRUE(db.ExecuteStatement("DROP TABLE " + db.GetACLTableName(), error)) << error;
    db.CommitTransaction();
  }
  const std::string message = test_support::ThrownMessage(
      [&] { TItemRevisionReleaserAbstract::GetItemRevisionPayloadHash(request, *revision); });
  EXPECT_EQ(message.rfind("Failed to read the shared data folders of item revision E-7.", 0), 0u) << message;
}

}  // namespace
}  // namespace quarn
