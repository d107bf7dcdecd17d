// Reads that name a GUID in lower case, on each engine: GUIDs are stored in upper case, and
// an engine that compares text with regard to case (Firebird) found nothing for a client's
// GUID in lower case. A client's filter and the server's own look-ups by a list of GUIDs find
// the stored objects whatever the case of the GUIDs they name.
#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/SystemExt.h"
#include "tests/support/BusinessRuleStores.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

class GUIDCaseReadsTest : public TBusinessRuleStoreTest {};

// The GUIDs of the objects a read answered, in upper case.
std::set<std::string> StoredGUIDsOf(const ZEN_ObjectList& AObjects) {
  std::set<std::string> guids;
  for (const ZEN_Object* o : AObjects) guids.insert(UpperCase(o->GUID));
  return guids;
}

TEST_P(GUIDCaseReadsTest, AGUIDInLowerCaseFindsTheStoredObject) {
  if (!StoreReady()) return;
  const std::string folder = "7a5e0000-0000-4000-8000-0000000000f1";
  const std::string other = "7a5e0000-0000-4000-8000-0000000000f2";
  for (const std::string& guid : {folder, other}) {
    auto f = std::make_unique<ZEN_Folder>();
    f->GUID = guid;
    f->HRID = "Case " + guid.substr(34);
    f->FolderTypeGUID = cFolderTypeGUID;
    f->ParentFolderGUID = cRootFolderGUID;
    const TWriteOutcome added = Add(ZEN_Folder::Descriptor(), std::move(f));
    ASSERT_TRUE(added.Success) << added.Message;
  }
  const std::set<std::string> one = {UpperCase(folder)};
  const std::set<std::string> both = {UpperCase(folder), UpperCase(other)};
  struct TCase {
    const char* Name;
    TSqlCondition Filter;
    std::set<std::string> Found;
  };
  const TCase cases[] = {
      {"client filter, equal", TSqlCondition("GUID = '" + folder + "'"), one},
      {"client filter, list", TSqlCondition("GUID IN ('" + folder + "', '" + other + "')"), both},
      {"client filter, string first", TSqlCondition("'" + folder + "' = GUID"), one},
      {"client filter, pattern", TSqlCondition("GUID LIKE '7a5e0000-0000-4000-8000-0000000000f%'"), both},
      {"client filter, reference", TSqlCondition("ParentFolderGUID = '" + LowerCase(std::string(cRootFolderGUID)) +
                                                 "' AND HRID LIKE 'Case %'"),
       both},
      {"client filter, not equal", TSqlCondition("GUID <> '" + folder + "' AND HRID LIKE 'Case %'"),
       {UpperCase(other)}},
      {"typed list", TSqlCondition::In("GUID", {folder, other}), both},
      {"typed equal", TSqlCondition::Equal("GUID", other), {UpperCase(other)}},
  };
  for (const TCase& c : cases) {
    ZEN_ObjectList found(true);
    const TWriteOutcome read = Read(ZEN_Folder::Descriptor(), c.Filter, found);
    ASSERT_TRUE(read.Success) << c.Name << ": " << read.Message;
    EXPECT_EQ(StoredGUIDsOf(found), c.Found) << c.Name;
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, GUIDCaseReadsTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
