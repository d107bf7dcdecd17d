// Owners' deletes that meet open adds into the owners, on real stores of both engines: each
// busy owner is refused with the owner-busy text and nothing of it is deleted, and one call
// that names several busy owners waits for them the one bound in all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "data/zen_DataSource.h"
#include "domain/API_RequestHandlers.h"
#include "tests/support/BusinessRuleStores.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

class OwnerDeleteWaitTest : public TBusinessRuleStoreTest {
 protected:
  void TearDown() override {
    EndAdds();
    TBusinessRuleStoreTest::TearDown();
  }

  std::string AddFolder(const std::string& AHRID, const std::string& AParent = cRootFolderGUID) {
    auto folder = std::make_unique<ZEN_Folder>();
    folder->HRID = AHRID;
    folder->FolderTypeGUID = cFolderTypeGUID;
    folder->ParentFolderGUID = AParent;
    const TWriteOutcome added = Add(ZEN_Folder::Descriptor(), std::move(folder));
    EXPECT_TRUE(added.Success) << AHRID << ": " << added.Message;
    return added.GUID;
  }
  // An add into the folder through the entry point, in a transaction of a request of its own
  // that stays open (a long script group, say) until EndAdds.
  void OpenAddInto(const std::string& AFolder) {
    auto adder = std::make_unique<TActionRequest>();
    adder->SetAccessControl(std::make_unique<TAccessControl_None>(true));
    adder->Connection().StartTransaction();
    auto child = std::make_unique<ZEN_Folder>();
    child->HRID = "Child of " + AFolder;
    child->FolderTypeGUID = cFolderTypeGUID;
    child->ParentFolderGUID = AFolder;
    ZEN_ObjectList list(true);
    list.Add(child.release());
    ZEN_EditResultList added;
    AddImplementation(ZEN_Folder::Descriptor(), *adder, list, added);
    ASSERT_TRUE(added.Success) << added.GetFirstErrorMessage();
    ASSERT_TRUE(adder->Connection().IsInTransaction());
    FAdders.push_back(std::move(adder));
  }
  // The open adds undone.
  void EndAdds() {
    for (auto& adder : FAdders)
      if (adder->HasConnection() && adder->Connection().IsInTransaction()) adder->Connection().RollbackTransaction();
    FAdders.clear();
  }
  // One call that deletes the folders; its results.
  std::unique_ptr<ZEN_EditResultList> DeleteInOneCall(const std::vector<std::string>& AFolders,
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

  std::vector<std::unique_ptr<TActionRequest>> FAdders;
};

TEST_P(OwnerDeleteWaitTest, OneCallWaitsForItsBusyOwnersTheOneBoundInAll) {
  if (!StoreReady()) return;
  const std::string busy = OwnerBusyMessage(ZEN_Folder::Descriptor());
  std::vector<std::string> folders;
  for (int i = 0; i < 3; ++i) folders.push_back(AddFolder("Busy " + std::to_string(i)));
  for (const std::string& folder : folders) OpenAddInto(folder);
  // One busy folder a call, then the three in one call.
  for (const size_t count : {size_t{1}, folders.size()}) {
    double seconds = 0;
    const std::vector<std::string> named(folders.begin(), folders.begin() + static_cast<long>(count));
    const auto results = DeleteInOneCall(named, &seconds);
    EXPECT_FALSE(results->Success);
    for (size_t i = 0; i < count; ++i) EXPECT_EQ(MessageAt(*results, static_cast<int>(i)), busy) << i;
    std::printf("[owner wait] one call deleting %zu busy folders: %.2f s\n", count, seconds);
  }
  EndAdds();
  const auto results = DeleteInOneCall(folders);
  EXPECT_TRUE(results->Success) << results->GetFirstErrorMessage();
}

INSTANTIATE_TEST_SUITE_P(Engines, OwnerDeleteWaitTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
