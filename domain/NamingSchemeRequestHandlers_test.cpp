// Revision naming schemes and content types through the entry points on real stores of both
// engines: the checks with their messages, levels and links stored and read back in order,
// a used scheme that may be renamed but not change its separator or a level, and content
// types whose HRID cannot change.
#include "domain/NamingSchemeRequestHandlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "domain/API_RequestHandlersExt.h"
#include "tests/support/BusinessRuleStores.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// The refusal loop below compares the whole text, so every forbidden change to a used scheme has
// to answer with exactly these words.
const std::string cUsedMessage = "Cannot update revision naming scheme definition. It is currently used by items.";

// The level comes back as a raw pointer that nobody owns yet, so each call hands it straight to a
// list. No GUID is set here; a test that needs one sets it itself.
ZEN_RevisionNameLevel* NewLevel(const std::string& AHRID, int32_t AIndex, const std::string& ASequence = "1,2,3",
                                const std::string& ASeparator = ".") {
  auto level = std::make_unique<ZEN_RevisionNameLevel>();
  level->HRID = AHRID;
  level->LevelIndex = AIndex;
  level->LevelSequence = ASequence;
  level->LevelSeparator = ASeparator;
  level->MinimumWidth = 1;
  return level.release();
}

// Levels "Minor" (index 1) and "Major" (index 0), sent in that order; one content-type link.
std::unique_ptr<ZEN_RevisionNamingScheme> NewScheme(const std::string& AHRID = "Dotted") {
  auto scheme = std::make_unique<ZEN_RevisionNamingScheme>();
  scheme->HRID = AHRID;
  scheme->ItemRevisionSeparator = "";
  // In a scheme built here Levels[0] is "Minor" and Levels[1] is "Major". Once stored and read
  // back, the two positions are swapped, so a lambda that picks a level by position means a
  // different one in each case.
  scheme->Levels.Add(NewLevel("Minor", 1));
  scheme->Levels.Add(NewLevel("Major", 0, "A,B,C", ""));
  auto link = std::make_unique<ZEN_ContentTypeLink>();
  // Only the content type is named. The link's HRID and ObjectGUID stay unset, so that the first
  // test can see them filled in by the add.
  link->ContentTypeGUID = cContentTypeGUID;
  scheme->ContentTypeLinks.Add(link.release());
  return scheme;
}

class NamingSchemeRulesTest : public TBusinessRuleStoreTest {
 protected:
  std::unique_ptr<ZEN_RevisionNamingScheme> ReadScheme(const std::string& AGUID) {
    ZEN_ObjectList found(true);
    // Both options are needed to get a whole scheme: a read without them leaves the levels out,
    // and an update built from such a scheme would no longer send the stored levels.
    const TWriteOutcome read = Read(ZEN_RevisionNamingScheme::Descriptor(), "GUID = '" + AGUID + "'", found,
                                    {"IncludeRevisionNameLevels=true", "IncludeContentTypeLinks=true"});
    EXPECT_TRUE(read.Success) << read.Message;
    if (found.Count() != 1) return nullptr;
    // The list was made to free its objects. Turning that off before it goes out of scope leaves
    // the scheme to the returned pointer alone; otherwise the caller would hold a freed object.
    found.FreeOnClear = false;
    return std::unique_ptr<ZEN_RevisionNamingScheme>(dynamic_cast<ZEN_RevisionNamingScheme*>(found.GetItems(0)));
  }

  // An item naming the scheme (and the content type), written straight into the store.
  void WriteItemUsing(const std::string& ASchemeGUID, const std::string& AContentTypeGUID = cContentTypeGUID) {
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = GenerateObjectGUID();
    // The start of the fresh GUID goes into the HRID so that several items written in one test get
    // different names.
    item->HRID = "USER-" + item->GUID.substr(0, 8);
    item->FolderGUID = cRootFolderGUID;
    item->ContentTypeGUID = AContentTypeGUID;
    item->LifeCycleDefinitionGUID = cLifeCycleGUID;
    item->RevisionNamingSchemeGUID = ASchemeGUID;
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    objects.push_back(std::move(item));
    WriteObjects(std::move(objects));
  }

  // The stored scheme changed by AChange and sent as an update.
  TWriteOutcome UpdateStored(const std::string& AGUID,
                             const std::function<void(ZEN_RevisionNamingScheme&)>& AChange) {
    // The scheme is read again on every call, with its levels, links and their GUIDs, so what
    // AChange does is the only difference from the stored state and a change refused earlier is
    // not carried along.
    std::unique_ptr<ZEN_RevisionNamingScheme> scheme = ReadScheme(AGUID);
    // A scheme that could not be read gives a failure with its own text. A test expecting a
    // refusal therefore still fails on the message instead of taking the missing read for the
    // refusal.
    if (!scheme) return {false, "not read", {}};
    AChange(*scheme);
    return Update(ZEN_RevisionNamingScheme::Descriptor(), std::move(scheme));
  }
};

TEST_P(NamingSchemeRulesTest, LevelsAndLinksAreStoredAndReadInOrder) {
  if (!StoreReady()) return;
  const TWriteOutcome added = Add(ZEN_RevisionNamingScheme::Descriptor(), NewScheme());
  ASSERT_TRUE(added.Success) << added.Message;  // an empty item-revision separator is fine
  std::unique_ptr<ZEN_RevisionNamingScheme> stored = ReadScheme(added.GUID);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->Levels.size(), 2);
  // "Minor" was sent first but has index 1, and "Major" has index 0, so this order shows that the
  // levels are read back by LevelIndex and not in the order they were sent.
  EXPECT_EQ(stored->Levels[0]->HRID, "Major");
  EXPECT_EQ(stored->Levels[0]->LevelSequence, "A,B,C");
  EXPECT_EQ(stored->Levels[1]->HRID, "Minor");
  // The level was sent without a scheme GUID, so the add must have written the owner's GUID into
  // it.
  EXPECT_EQ(stored->Levels[1]->RevisionNamingSchemeGUID, added.GUID);
  ASSERT_EQ(stored->ContentTypeLinks.size(), 1);
  // A link sent without an HRID is stored with its own GUID as the HRID.
  EXPECT_EQ(stored->ContentTypeLinks[0]->HRID, stored->ContentTypeLinks[0]->GUID);
  EXPECT_EQ(stored->ContentTypeLinks[0]->ObjectGUID, added.GUID);
  // Without the options the children stay out.
  ZEN_ObjectList bare(true);
  ASSERT_TRUE(Read(ZEN_RevisionNamingScheme::Descriptor(), "GUID = '" + added.GUID + "'", bare).Success);
  ASSERT_EQ(bare.Count(), 1);
  EXPECT_EQ(dynamic_cast<ZEN_RevisionNamingScheme*>(bare.GetItems(0))->Levels.size(), 0);
}

TEST_P(NamingSchemeRulesTest, RefusesBadSchemesWithTheirMessages) {
  if (!StoreReady()) return;
  struct TCase {
    const char* Name;
    std::function<void(ZEN_RevisionNamingScheme&)> Change;
    std::string Message;
  };
  // Each case spoils one thing in a scheme that is otherwise accepted. Levels[1] is "Major" here,
  // so naming it "MINOR" or giving it index 1 collides with "Minor" at Levels[0]. The separator
  // message lists only the forbidden characters: "a:b|" is answered with ":|". The last case
  // relies on the test store already holding a scheme called "Numeric".
  const TCase cases[] = {
      {"empty HRID", [](ZEN_RevisionNamingScheme& s) { s.HRID.clear(); }, "Invalid revision naming scheme HRID."},
      {"no levels", [](ZEN_RevisionNamingScheme& s) { s.Levels.Clear(); },
       "Invalid revision naming scheme. It contains no revision levels."},
      {"a colon in the separator", [](ZEN_RevisionNamingScheme& s) { s.ItemRevisionSeparator = "a:b|"; },
       "Invalid item-revision separator.\nThe following characters are not permitted: :|"},
      {"a level without sequence", [](ZEN_RevisionNamingScheme& s) { s.Levels[1]->LevelSequence.clear(); },
       "Invalid revision naming scheme. Sequence must be specified."},
      {"level HRIDs differing in case", [](ZEN_RevisionNamingScheme& s) { s.Levels[1]->HRID = "MINOR"; },
       "Invalid revision naming scheme. Duplicate revision level HRID: MINOR."},
      {"two levels of one index", [](ZEN_RevisionNamingScheme& s) { s.Levels[1]->LevelIndex = 1; },
       "Invalid revision naming scheme. Duplicate revision level index: 1."},
      {"a slash in a level separator", [](ZEN_RevisionNamingScheme& s) { s.Levels[0]->LevelSeparator = "/"; },
       "Invalid revision ID separator.\nThe following characters are not permitted: /"},
      {"the HRID of another scheme", [](ZEN_RevisionNamingScheme& s) { s.HRID = "Numeric"; },
       "Duplicate revision naming scheme HRID."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // A new scheme is built for each case because the changes are made in place, and a shared one
    // would carry the faults of the cases before it.
    std::unique_ptr<ZEN_RevisionNamingScheme> scheme = NewScheme("Refused");
    c.Change(*scheme);
    const TWriteOutcome added = Add(ZEN_RevisionNamingScheme::Descriptor(), std::move(scheme));
    EXPECT_FALSE(added.Success);
    EXPECT_EQ(added.Message, c.Message);
  }
  // The levels travel with their scheme, so this checks that no refused add left level rows
  // behind.
  EXPECT_EQ(StoredCount(ZEN_RevisionNameLevel::Descriptor(), ""), 0);
}

TEST_P(NamingSchemeRulesTest, AUsedSchemeMayBeRenamedButNotChangeItsSeparatorOrLevels) {
  if (!StoreReady()) return;
  const TWriteOutcome added = Add(ZEN_RevisionNamingScheme::Descriptor(), NewScheme());
  ASSERT_TRUE(added.Success) << added.Message;
  // Unused: anything may change.
  EXPECT_TRUE(UpdateStored(added.GUID, [](ZEN_RevisionNamingScheme& s) { s.Levels[0]->MinimumWidth = 2; }).Success);
  // From here on the scheme counts as used. The width change above has to come before this line,
  // since the same kind of change is refused afterwards.
  WriteItemUsing(added.GUID);

  const TWriteOutcome renamed = UpdateStored(added.GUID, [](ZEN_RevisionNamingScheme& s) {
    s.HRID = "Renamed";
    // Content-type links are not part of what a used scheme must keep: they may be dropped
    // together with the rename, while the levels go back unchanged.
    s.ContentTypeLinks.Clear();
  });
  EXPECT_TRUE(renamed.Success) << renamed.Message;
  EXPECT_EQ(StoredObject<ZEN_RevisionNamingScheme>(added.GUID)->HRID, "Renamed");

  struct TCase {
    const char* Name;
    std::function<void(ZEN_RevisionNamingScheme&)> Change;
  };
  // These run on a scheme read from the store, so Levels[0] is "Major" and Levels[1] is "Minor".
  // The stored width is already 2, which makes 3 a real change, and "minor" against "Minor" shows
  // that a difference in case alone is enough to be refused.
  const TCase refused[] = {
      {"a minimum width", [](ZEN_RevisionNamingScheme& s) { s.Levels[0]->MinimumWidth = 3; }},
      {"a sequence", [](ZEN_RevisionNamingScheme& s) { s.Levels[1]->LevelSequence = "1,2"; }},
      {"a level's case", [](ZEN_RevisionNamingScheme& s) { s.Levels[1]->HRID = "minor"; }},
      {"the separator", [](ZEN_RevisionNamingScheme& s) { s.ItemRevisionSeparator = "-"; }},
      {"a level added", [](ZEN_RevisionNamingScheme& s) { s.Levels.Add(NewLevel("Patch", 2)); }},
      {"the levels sent without their GUIDs",
       [](ZEN_RevisionNamingScheme& s) {
         // The levels keep their contents but can no longer be matched to the stored ones by GUID,
         // so they count as changed.
         for (ZEN_RevisionNameLevel* level : s.Levels) level->GUID.clear();
       }},
  };
  for (const TCase& c : refused) {
    SCOPED_TRACE(c.Name);
    const TWriteOutcome updated = UpdateStored(added.GUID, c.Change);
    EXPECT_FALSE(updated.Success);
    EXPECT_EQ(updated.Message, cUsedMessage);
  }
  std::unique_ptr<ZEN_RevisionNamingScheme> kept = ReadScheme(added.GUID);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->Levels.size(), 2);
  // The width is still the 2 set before the item was written; the refused 3 did not reach the
  // store.
  EXPECT_EQ(kept->Levels[0]->MinimumWidth, 2);
  EXPECT_EQ(kept->ItemRevisionSeparator, "");

  // The caller's options do not decide what the stored levels are.
  Request->Options().AddOption("ExcludeRevisionNameLevels", "true");
  EXPECT_TRUE(UpdateStored(added.GUID, [](ZEN_RevisionNamingScheme& s) { s.ControlPerContentType = true; }).Success);
  // The option added above is still the only one, so the update left none of its own behind on the
  // caller's request.
  EXPECT_EQ(Request->Options().Count(), 1);

  const TWriteOutcome deleted = Delete(ZEN_RevisionNamingScheme::Descriptor(), added.GUID);
  EXPECT_FALSE(deleted.Success);
  EXPECT_EQ(deleted.Message, "Cannot delete revision naming scheme definition. It is currently used by items.");
}

TEST_P(NamingSchemeRulesTest, AnUnusedSchemeIsDeletedWithItsChildren) {
  if (!StoreReady()) return;
  const TWriteOutcome added = Add(ZEN_RevisionNamingScheme::Descriptor(), NewScheme());
  ASSERT_TRUE(added.Success) << added.Message;
  const TWriteOutcome deleted = Delete(ZEN_RevisionNamingScheme::Descriptor(), added.GUID);
  EXPECT_TRUE(deleted.Success) << deleted.Message;
  // The children are counted by their owner's GUID, which finds rows left behind even though the
  // scheme itself is gone.
  EXPECT_EQ(StoredCount(ZEN_RevisionNameLevel::Descriptor(), "RevisionNamingSchemeGUID = '" + added.GUID + "'"), 0);
  EXPECT_EQ(StoredCount(ZEN_ContentTypeLink::Descriptor(), "ObjectGUID = '" + added.GUID + "'"), 0);
}

TEST_P(NamingSchemeRulesTest, AContentTypeKeepsItsHRID) {
  if (!StoreReady()) return;
  auto renamed = StoredObject<ZEN_ContentType>(cContentTypeGUID);
  ASSERT_TRUE(renamed);
  renamed->HRID = "Another name";
  const TWriteOutcome refused = Update(ZEN_ContentType::Descriptor(), std::move(renamed));
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "Content type HRID is not editable");

  // The object is read afresh because the first one was moved into the refused update. With the
  // HRID untouched, another field may change.
  auto described = StoredObject<ZEN_ContentType>(cContentTypeGUID);
  described->Description = "Parts";
  const TWriteOutcome updated = Update(ZEN_ContentType::Descriptor(), std::move(described));
  EXPECT_TRUE(updated.Success) << updated.Message;
  EXPECT_EQ(StoredObject<ZEN_ContentType>(cContentTypeGUID)->Description, "Parts");

  // The second HRID has to be that of a content type already in the test store, or the add would
  // go through.
  const struct {
    const char* HRID;
    std::string Message;
  } adds[] = {{"", "Invalid content type HRID."}, {"Type C0A7E700-0000-4000-8000-000000000002", "Duplicate content type HRID."}};
  for (const auto& a : adds) {
    auto contentType = std::make_unique<ZEN_ContentType>();
    contentType->HRID = a.HRID;
    const TWriteOutcome added = Add(ZEN_ContentType::Descriptor(), std::move(contentType));
    EXPECT_FALSE(added.Success) << a.HRID;
    EXPECT_EQ(added.Message, a.Message);
  }

  // The item names the other content type instead of the default one. That leaves cContentTypeGUID
  // without an item, so the last delete succeeds while the one before it is refused.
  WriteItemUsing(cSchemeGUID, cOtherContentTypeGUID);
  const TWriteOutcome used = Delete(ZEN_ContentType::Descriptor(), cOtherContentTypeGUID);
  EXPECT_FALSE(used.Success);
  EXPECT_EQ(used.Message, "Cannot delete content type. It is currently used by items.");
  EXPECT_TRUE(Delete(ZEN_ContentType::Descriptor(), cContentTypeGUID).Success);
}

// This one calls the comparison directly and needs no store, so it is a plain test that runs once
// and not per engine.
TEST(NamingSchemeLevels, EqualLevelsMatchByGUIDAndCompareEveryField) {
  ZEN_RevisionNameLevelList stored(true), given(true);
  for (ZEN_RevisionNameLevelList* list : {&stored, &given}) {
    list->Add(NewLevel("Major", 0));
    list->Add(NewLevel("Minor", 1));
    (*list)[0]->GUID = "AAAAAAAA-0000-4000-8000-000000000001";
    (*list)[1]->GUID = "AAAAAAAA-0000-4000-8000-000000000002";
  }
  EXPECT_TRUE(EqualLevels(&stored, &given));
  std::swap(given[0], given[1]);  // order does not matter, GUIDs do
  // After the swap given[0] is "Minor". Its GUID is now in lower case and must still match the
  // upper-case one in the stored list.
  given[0]->GUID = "aaaaaaaa-0000-4000-8000-000000000002";
  EXPECT_TRUE(EqualLevels(&stored, &given));
  // "Minor" had the default separator ".", so this one field makes the lists differ although the
  // GUIDs still match.
  given[0]->LevelSeparator = "-";
  EXPECT_FALSE(EqualLevels(&stored, &given));
  // Two missing lists are equal, but a missing list does not equal a filled one, nor a missing
  // level a given one.
  EXPECT_TRUE(EqualLevels(nullptr, nullptr));
  EXPECT_FALSE(EqualLevels(&stored, nullptr));
  EXPECT_FALSE(EqualLevel(*stored[0], nullptr));
}

// Each TEST_P above runs once per engine listed here.
INSTANTIATE_TEST_SUITE_P(Engines, NamingSchemeRulesTest,
                         ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL), EngineTestName);

}  // namespace
}  // namespace quarn
