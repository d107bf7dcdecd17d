// The payload hash of a caller who may see only part of a shared payload: the folders shared
// with the caller must be read, every page of them, before any hash is answered.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/SystemExt.h"
#include "base/SystemUtilities.h"
#include "data/zen_DataSource.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/ItemRevisionReleaseTwoPhase.h"
#include "domain/zen_Requests.h"
#include "tests/support/DomainRequestTests.h"
#include "tests/support/DomainStores.h"
#include "tests/support/LocalFileStore.h"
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

// A revision with more shared data folders than one page of the read holds (500): the
// folders shared with the caller are read page by page to the end before the hash is made.
// A caller who sees every folder gets the full payload (an empty hash), whatever the count;
// one who sees all but three gets the hash of every folder seen, in the order read, and a
// reduced payload that holds every one of them, those past the first page too.
TEST(PayloadHash, EveryPageOfTheSharedFoldersIsRead) {
  test_support::TDomainFixture fixture(test_support::TStoreEngine::Firebird);
  std::string why;
  QUARN_REQUIRE_REAL_PART(fixture.Open(why)) << why;
  RegisterExtRequestHandlers();
  test_support::TLocalFileStore local(false);
  fixture.Manager->SetFileStorage(local.Take());

  constexpr int cFolders = 520;
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->GUID = "5EED0000-0000-4000-8000-0000000005A0";
  revision->HRID = "E-520";
  revision->RevisionId = "A";
  revision->ItemGUID = "5EED0000-0000-4000-8000-0000000005A1";
  std::vector<std::string> guids, locations;
  {
    ZEN_ObjectList objects(true);
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = revision->ItemGUID;
    item->HRID = "ITEM-520";
    objects.Add(item.release());
    auto stored = std::make_unique<ZEN_ItemRevision>();
    stored->GUID = revision->GUID;
    stored->HRID = revision->HRID;
    stored->RevisionId = revision->RevisionId;
    stored->ItemGUID = revision->ItemGUID;
    objects.Add(stored.release());
    for (int i = 0; i < cFolders; ++i) {
      char guid[40], location[8];
      std::snprintf(guid, sizeof guid, "F0000000-0000-4000-8000-%012d", i);
      std::snprintf(location, sizeof location, "D%03d", i);
      guids.push_back(guid);
      locations.push_back(location);
      auto folder = std::make_unique<ZEN_DataFolder>();
      folder->GUID = guid;
      folder->HRID = location;
      folder->OwnerGUID = revision->GUID;
      folder->Location = location;
      objects.Add(folder.release());
      test_support::WriteFile(local.Dir / ("payload/" + std::string(location) + "/f.txt"), location);
    }
    test_support::WriteStoredObjects(objects);
  }
  test_support::WriteFile(local.Dir / "payload/top.txt", "top");
  CompressFolder(local.Dir / "payload", local.Dir / "full.zip");
  ZEN_Result r;
  local.Store->UploadFile(TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*revision, false), local.Dir / "full.zip",
                          r);
  ASSERT_TRUE(r.Success) << r.Message;
  revision->IsPayloadShared = true;

  TActionRequest request;
  test_support::TTestAccessControl& caller = test_support::UseTestCaller(request);
  auto run = [&](const std::string& AStatement) {
    auto& db = dynamic_cast<TDataConnection_AbstractDB&>(request.Connection());
    std::string error;
    db.StartTransaction();
    const bool done = db.ExecuteStatement(ReplaceString(AStatement, "@ACL@", db.GetACLTableName()), error);
    db.CommitTransaction();
    return done ? std::string() : error;
  };
  // The caller reads the revision (as it must to reach its download) and every folder.
  ASSERT_EQ(run("INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + revision->GUID +
                "', '" + caller.User + "', 1, 1)"),
            "");
  for (const std::string& guid : guids)
    ASSERT_EQ(run("INSERT INTO @ACL@ (ObjectGUID, TrusteeGUID, TrusteeType, AccessRights) VALUES ('" + guid + "', '" +
                  caller.User + "', 1, 1)"),
              "");
  // Every folder seen: the full payload, and no reduced one is made.
  EXPECT_EQ(TItemRevisionReleaserAbstract::GetItemRevisionPayloadHash(request, *revision), "");
  for (const auto& [path, bytes] : local.StoredFiles()) EXPECT_EQ(path.rfind("ItemRevisions/E-520/", 0), 0u) << path;

  // All but three, one of them past the first page.
  const std::vector<int> hidden = {0, 250, 510};
  for (int i : hidden)
    ASSERT_EQ(run("DELETE FROM @ACL@ WHERE ObjectGUID = '" + guids[i] + "'"), "");
  std::string seen;
  std::map<std::string, std::string> expected = {{"top.txt", "top"}};
  for (int i = 0; i < cFolders; ++i) {
    if (std::find(hidden.begin(), hidden.end(), i) != hidden.end()) continue;
    seen += (seen.empty() ? "" : ",") + guids[i];
    expected[locations[i] + "/f.txt"] = locations[i];
  }
  const std::string hash = TItemRevisionReleaserAbstract::GetItemRevisionPayloadHash(request, *revision);
  EXPECT_EQ(hash, PayloadHashOf(seen));
  const std::string reduced = TItemRevisionReleaserAbstract::GetItemRevisionZipPath(*revision, false, "", hash);
  ASSERT_TRUE(local.Store->FileExists(reduced)) << reduced;
  UncompressFile(local.Store->GetAbsoluteFilePath(reduced), local.Dir / "reduced");
  const std::map<std::string, std::string> files = test_support::FilesUnder(local.Dir / "reduced");
  EXPECT_EQ(files.size(), expected.size());
  EXPECT_EQ(files, expected);
  EXPECT_EQ(test_support::FileCacheWorkFolders(), 0u);
}

}  // namespace
}  // namespace quarn
