// Items and item revisions through the entry points on real stores of both engines: an item
// comes with its single initial revision in the initial state; a revision moved on by a
// state change refuses changes; reads bring the latest or every revision; deletes take
// everything that hangs on an item or a revision, in one transaction, component records and
// their access lists with them.
#include "domain/ItemRequestHandlers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "base/CommonUtils.h"
#include "base/SystemUtilities.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/Components.h"
#include "domain/ItemRevisionRequestHandlers.h"
#include "domain/WebMethodCommon.h"
#include "tests/support/BusinessRulePeers.h"
#include "tests/support/RecordingComponentLibrary.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// Builds a revision in memory with the fields a caller has to bring. GUID, HRID, item and state
// stay unset, so a revision written straight to the store needs them filled in by hand. The single
// ID level repeats the ID, because a revision without a level, or with an empty one, is refused.
std::unique_ptr<ZEN_ItemRevision> NewRevision(const std::string& ARevisionId) {
  auto revision = std::make_unique<ZEN_ItemRevision>();
  revision->RevisionId = ARevisionId;
  revision->RevisionIdLevels.Add(ARevisionId);
  revision->Description = "revision " + ARevisionId;
  return revision;
}

// Every definition an item needs is set here to one the fixture stores, so a test can break a
// single field and know which check answers. The default ID list gives exactly one revision, the
// only count an add accepts.
std::unique_ptr<ZEN_Item> NewItem(const std::string& AHRID, const std::vector<std::string>& ARevisionIds = {"1"}) {
  auto item = std::make_unique<ZEN_Item>();
  item->HRID = AHRID;
  item->FolderGUID = cRootFolderGUID;
  item->ContentTypeGUID = cContentTypeGUID;
  item->LifeCycleDefinitionGUID = cLifeCycleGUID;
  item->RevisionNamingSchemeGUID = cSchemeGUID;
  // release() gives up the pointer's ownership, so the item's list becomes the one holder of the
  // revision.
  for (const std::string& id : ARevisionIds) item->Revisions.Add(NewRevision(id).release());
  return item;
}

// The component-record steps of the test: what they were asked, and an upsert that fails
// when told to.
struct TComponentCalls {
  // One entry for each revision asked for, in call order, as "Upsert <GUID>" or "Delete <GUID>".
  std::vector<std::string> Calls;
  // Empty lets the upsert succeed; other text makes it fail with that text as its message.
  std::string UpsertFailure;
  // Works like UpsertFailure, but only the delete of a single revision reads it; the delete of a
  // list succeeds whatever it holds.
  std::string DeleteFailure;
};
// Global because the rule lambdas capture nothing. It outlives a test, so the fixture resets it
// before each one.
TComponentCalls gComponents;

// Replaces the component rules with steps that record the call and touch no store. A test then
// sees which revisions the handlers passed on, and can make a step fail to watch what the
// surrounding transaction does.
void InstallRecordingComponentRules() {
  TComponentRecordRules rules;
  rules.UpsertComponent = [](TActionRequest&, ZEN_ItemRevision* ARevision, ZEN_Result& AResult) {
    // Recorded before the failure is looked at, so a refused call shows in the list too.
    gComponents.Calls.push_back("Upsert " + ARevision->GUID);
    if (!gComponents.UpsertFailure.empty()) {
      AResult.SetError(gComponents.UpsertFailure);
      return false;
    }
    AResult.Success = true;
    return true;
  };
  rules.DeleteComponent = [](TActionRequest&, ZEN_ItemRevision* ARevision, ZEN_Result& AResult) {
    gComponents.Calls.push_back("Delete " + ARevision->GUID);
    if (!gComponents.DeleteFailure.empty()) {
      AResult.SetError(gComponents.DeleteFailure);
      return false;
    }
    AResult.Success = true;
    return true;
  };
  // Writes the same "Delete <GUID>" entries as the single delete, one per revision. An item's
  // delete and a revision's delete can therefore be compared with the same kind of expected list.
  rules.DeleteComponents = [](TActionRequest&, const ZEN_ObjectList& ARevisions, ZEN_Result& AResult) {
    for (const ZEN_Object* r : ARevisions) gComponents.Calls.push_back("Delete " + r->GUID);
    AResult.Success = true;
    return true;
  };
  SetComponentRecordRules(rules);
}

// Runs each rule once per engine with recorded component steps. A test returns at once when
// StoreReady() is false, before it touches the store.
class ItemRulesTest : public TBusinessRuleStoreTest {
 protected:
  void SetUp() override {
    TBusinessRuleStoreTest::SetUp();
    // Clears both the calls and the failure texts of the previous test; a failure text left over
    // would make this test's writes fail.
    gComponents = {};
    InstallRecordingComponentRules();
  }
  void TearDown() override {
    // Empty rules go back in, so that the recorder does not stay installed for tests of another
    // fixture.
    SetComponentRecordRules({});
    TBusinessRuleStoreTest::TearDown();
  }

  // Adds an item with one revision; answers the item's GUID.
  std::string AddItem(const std::string& AHRID) {
    // A failed add is reported but does not stop the test. Callers that cannot go on without the
    // GUID assert on the result themselves.
    const TWriteOutcome added = Add(ZEN_Item::Descriptor(), NewItem(AHRID));
    EXPECT_TRUE(added.Success) << added.Message;
    return added.GUID;
  }
  // Goes through the add entry point, not straight to the store, so the revision is checked like
  // one a client sends. Only the ID and the item are given.
  std::string AddRevision(const std::string& AItemGUID, const std::string& ARevisionId) {
    auto revision = NewRevision(ARevisionId);
    revision->ItemGUID = AItemGUID;
    const TWriteOutcome added = Add(ZEN_ItemRevision::Descriptor(), std::move(revision));
    EXPECT_TRUE(added.Success) << added.Message;
    return added.GUID;
  }
  std::string RevisionOf(const std::string& AItemGUID, const std::string& ARevisionId) {
    // Reads through a request of its own, so the lookup does not depend on the access control a
    // test has put on Request.
    TActionRequest reader;
    reader.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    ZEN_Result r;
    // The item and the revision ID together identify one revision, since an item refuses a second
    // revision of the same ID. When none is found the test is marked as failed and the answer is
    // an empty string.
    auto revision = GetSingleObject(reader, ZEN_ItemRevision::Descriptor(),
                                    TSqlCondition::Equal("ItemGUID", AItemGUID) &&
                                        TSqlCondition::Equal("RevisionId", ARevisionId),
                                    r);
    EXPECT_TRUE(revision) << r.Message;
    return revision ? revision->GUID : "";
  }
  // For filters written as SQL text. Nothing inside the value is escaped, so it suits GUIDs and
  // not free text.
  static std::string Quoted(const std::string& AGUID) { return "'" + AGUID + "'"; }
};

TEST_P(ItemRulesTest, AddsTheItemWithItsSingleInitialRevision) {
  if (!StoreReady()) return;
  // Installed before the add, so the index sees the whole of it.
  auto index = std::make_shared<TRecordingSearchIndex>();
  SearchIndexHook = WhileKept(index);
  const std::string item = AddItem("PART-100");
  ASSERT_FALSE(item.empty());

  ASSERT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), "ItemGUID = " + Quoted(item)), 1);
  const std::string revisionGUID = RevisionOf(item, "1");
  const auto revision = StoredObject<ZEN_ItemRevision>(revisionGUID);
  ASSERT_TRUE(revision);
  // The revision was sent without an HRID. The add builds it from the item's HRID, a dash and the
  // revision ID: "PART-100" and "1" give "PART-100-1".
  EXPECT_EQ(revision->HRID, "PART-100-1");
  // No state was sent either; the add takes the initial state of the item's lifecycle definition.
  // The stored GUID is brought to upper case first, so the letter case the engine returns does not
  // matter.
  EXPECT_EQ(UpperCase(revision->LifeCycleStateGUID), cInitialStateGUID);
  EXPECT_TRUE(IsZeroDateTime(revision->ReleaseDate));
  // The list is compared whole: one document for the revision, then one for the item, in that
  // order and nothing else.
  EXPECT_EQ(index->Calls(), (std::vector<std::string>{"Add ZEN_ItemRevision " + revisionGUID, "Add ZEN_Item " + item}));
}

// Starts each case from a valid item and breaks one thing, so the expected message belongs to
// exactly that check. The counts at the end show that no refused add left an item or a revision
// behind.
TEST_P(ItemRulesTest, RefusesAnItemWithoutItsSingleValidRevisionAndStoresNothing) {
  if (!StoreReady()) return;
  struct TCase {
    const char* Name;
    // Applied to a fresh valid item just before the add.
    std::function<void(ZEN_Item&)> Change;
    std::string Message;
  };
  const TCase cases[] = {
      {"no revision", [](ZEN_Item& i) { i.Revisions.Clear(); }, "Missing initial item revision."},
      {"two revisions", [](ZEN_Item& i) { i.Revisions.Add(NewRevision("2").release()); },
       "Only one initial item revision is supported."},
      {"slash in revision ID",
       [](ZEN_Item& i) {
         i.Revisions[0]->RevisionId = "1/2";
       },
       "Invalid revision ID.\nThe following characters are not permitted: /"},
      {"no revision ID level", [](ZEN_Item& i) { i.Revisions[0]->RevisionIdLevels.Clear(); }, "Invalid revision ID."},
      {"empty level", [](ZEN_Item& i) { i.Revisions[0]->RevisionIdLevels[0] = ""; }, "Invalid revision ID level."},
      {"no HRID", [](ZEN_Item& i) { i.HRID.clear(); }, "Invalid item HRID."},
      {"unknown folder", [](ZEN_Item& i) { i.FolderGUID = "F01DE900-0000-4000-8000-0000000000FF"; },
       "Invalid folder for item."},
      {"no content type", [](ZEN_Item& i) { i.ContentTypeGUID.clear(); }, "Invalid content type for item."},
      {"no lifecycle", [](ZEN_Item& i) { i.LifeCycleDefinitionGUID.clear(); },
       "Invalid lifecycle definition for item."},
      {"no scheme", [](ZEN_Item& i) { i.RevisionNamingSchemeGUID.clear(); },
       "Invalid revision naming scheme for item."},
      // "<88 euro signs>-1": 266 bytes, more than the name of its released files can hold.
      {"revision HRID too long for its files",
       [](ZEN_Item& i) {
         i.HRID.clear();
         // Each euro sign takes three bytes in UTF-8, so 88 of them make 264, and "-1" brings the
         // revision HRID to 266. Counted in characters it would be only 90, so the case also shows
         // that the limit is one of bytes.
         for (int n = 0; n < 88; ++n) i.HRID += "\xE2\x82\xAC";
       },
       RevisionHRIDTooLongMessage(266)},
  };
  for (const TCase& c : cases) {
    auto item = NewItem("PART-200");
    c.Change(*item);
    const TWriteOutcome added = Add(ZEN_Item::Descriptor(), std::move(item));
    EXPECT_FALSE(added.Success) << c.Name;
    EXPECT_EQ(added.Message, c.Message) << c.Name;
  }
  // Empty filters count the whole store. An item written before its revision was refused, or the
  // reverse, would show here.
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), ""), 0);
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), ""), 0);

  // The longest revision HRID whose released files can be named ("<249 P>-1": 251 bytes).
  EXPECT_FALSE(AddItem(std::string(249, 'P')).empty());
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), ""), 1);

  // An item HRID may hold a slash; a second item of that HRID is a duplicate.
  AddItem("PART/300");
  // The first "PART/300" is stored, so the duplicate check is what answers, and it names the HRID
  // as it was sent.
  const TWriteOutcome again = Add(ZEN_Item::Descriptor(), NewItem("PART/300"));
  EXPECT_FALSE(again.Success);
  EXPECT_EQ(again.Message, "Duplicate item HRID: PART/300.");
  // The item with the long HRID and the first "PART/300"; the duplicate added none.
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), ""), 2);
}

// Switches the fixture's lifecycle definition to control per content type and links it to one
// type. An item of another type is then refused, while an item of the linked type passes with the
// same definition.
TEST_P(ItemRulesTest, ADefinitionControlledPerContentTypeAcceptsOnlyItsContentTypes) {
  if (!StoreReady()) return;
  auto lifeCycle = StoredObject<ZEN_LifeCycleDefinition>(cLifeCycleGUID);
  lifeCycle->ControlPerContentType = true;
  {
    TActionRequest writer;
    // A separate request with its own access control does the preparation, so Request is used only
    // for the writes under test.
    writer.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    ZEN_Result r;
    ASSERT_TRUE(UpdateSingleObject(writer, lifeCycle.get(), r)) << r.Message;
  }
  auto link = std::make_unique<ZEN_ContentTypeLink>();
  link->GUID = GenerateObjectGUID();
  link->HRID = "Parts";
  // ObjectGUID names the definition that is controlled and ContentTypeGUID the type it accepts.
  // One such link makes one accepted type.
  link->ObjectGUID = cLifeCycleGUID;
  link->ContentTypeGUID = cContentTypeGUID;
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  objects.push_back(std::move(link));
  WriteObjects(std::move(objects));

  auto other = NewItem("PART-9");
  // A known content type, just not a linked one, so the compatibility check answers and not the
  // check for a missing type.
  other->ContentTypeGUID = cOtherContentTypeGUID;
  const TWriteOutcome refused = Add(ZEN_Item::Descriptor(), std::move(other));
  EXPECT_FALSE(refused.Success);
  // The message begins with a line break, which belongs to the text and has to match as well.
  EXPECT_EQ(refused.Message, "\r\nItem PART-9 is incompatible per Content Type with Lifecycle Definition: Basic.");
  const TWriteOutcome accepted = Add(ZEN_Item::Descriptor(), NewItem("PART-10"));
  EXPECT_TRUE(accepted.Success) << accepted.Message;
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), ""), 1);
}

// Follows one revision through its life: updates in the initial state, a state change that
// releases it, and an update that comes after the release.
TEST_P(ItemRulesTest, ARevisionMovedOnByAStateChangeRefusesChanges) {
  if (!StoreReady()) return;
  const std::string item = AddItem("PART-1");
  const std::string revisionGUID = RevisionOf(item, "1");

  // In the initial state an update is taken, but never moves the revision: the stored state
  // replaces another one sent, and the rest of the update is written.
  auto moving = StoredObject<ZEN_ItemRevision>(revisionGUID);
  moving->Description = "moved";
  // An ordinary update is not the way to change state, so this value is dropped without an error
  // while the new description is kept.
  moving->LifeCycleStateGUID = cReleasedStateGUID;
  const TWriteOutcome notMoved = Update(ZEN_ItemRevision::Descriptor(), std::move(moving));
  EXPECT_TRUE(notMoved.Success) << notMoved.Message;
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(revisionGUID)->LifeCycleStateGUID, cInitialStateGUID);
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(revisionGUID)->Description, "moved");
  // Forgets what the earlier update recorded, so that the list below shows the one upsert of the
  // next update alone.
  gComponents.Calls.clear();
  auto change = StoredObject<ZEN_ItemRevision>(revisionGUID);
  change->Description = "changed";
  const TWriteOutcome updated = Update(ZEN_ItemRevision::Descriptor(), std::move(change));
  ASSERT_TRUE(updated.Success) << updated.Message;
  auto stored = StoredObject<ZEN_ItemRevision>(revisionGUID);
  EXPECT_EQ(stored->Description, "changed");
  EXPECT_EQ(UpperCase(stored->LifeCycleStateGUID), cInitialStateGUID);
  EXPECT_EQ(gComponents.Calls, std::vector<std::string>{"Upsert " + revisionGUID});

  // The state change: its HRID is the revision's and the transition's, and it moves the
  // revision.
  const auto transition = StoredObject<ZEN_LifeCycleStateTransition>(cReleaseTransitionGUID);
  ASSERT_TRUE(transition);
  ZEN_LifeCycleStateChange stateChange;
  // Fills the state change and moves the revision object in memory. Nothing is stored until the
  // two writes below. The HRID joins the revision's "PART-1-1" and the transition's "Release" with
  // a dash.
  PrepareItemRevisionStateChange(*Request, *stored, *transition, stateChange);
  EXPECT_EQ(stateChange.HRID, "PART-1-1-Release");
  EXPECT_EQ(stateChange.ItemRevisionGUID, revisionGUID);
  EXPECT_TRUE(IsValidGUID(stateChange.GUID));
  ZEN_Result written;
  // Both writes share one transaction, and && skips the update when the add fails, so a state
  // change is not stored without its moved revision. The direct update is needed because the
  // revision handler's update would put the stored state back.
  ASSERT_TRUE(RunInRequestTransaction(*Request, written, "state change", [&] {
    return AddSingleObject(*Request, &stateChange, written) && UpdateSingleObject(*Request, stored.get(), written);
  })) << written.Message;
  EXPECT_EQ(UpperCase(StoredObject<ZEN_ItemRevision>(revisionGUID)->LifeCycleStateGUID), cReleasedStateGUID);

  // A released revision refuses changes, also one that sends the initial state back.
  auto late = StoredObject<ZEN_ItemRevision>(revisionGUID);
  late->Description = "too late";
  // Sending the initial state tests that the refusal goes by the stored revision and not by what
  // the caller claims.
  late->LifeCycleStateGUID = cInitialStateGUID;
  const TWriteOutcome refused = Update(ZEN_ItemRevision::Descriptor(), std::move(late));
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "The item revision is released. Changes are not permitted.");
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(revisionGUID)->Description, "changed");
}

// The component upsert is part of a revision's update. When it fails, the update fails with the
// upsert's own message and the stored description is still the one NewRevision gave.
TEST_P(ItemRulesTest, AFailedComponentUpsertLeavesTheRevisionAsItWas) {
  if (!StoreReady()) return;
  const std::string revisionGUID = RevisionOf(AddItem("PART-2"), "1");
  gComponents.UpsertFailure = "The component record cannot be written.";
  auto change = StoredObject<ZEN_ItemRevision>(revisionGUID);
  change->Description = "not kept";
  const TWriteOutcome updated = Update(ZEN_ItemRevision::Descriptor(), std::move(change));
  EXPECT_FALSE(updated.Success);
  EXPECT_EQ(updated.Message, gComponents.UpsertFailure);
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(revisionGUID)->Description, "revision 1");
}

TEST_P(ItemRulesTest, ReadsTheLatestOrEveryRevision) {
  if (!StoreReady()) return;
  const std::string item = AddItem("PART-3");
  // Two later revisions, created a day and two days after the first.
  const TDateTime first = StoredObject<ZEN_ItemRevision>(RevisionOf(item, "1"))->CreatedAt;
  std::vector<std::unique_ptr<ZEN_Object>> later;
  for (int i = 2; i <= 3; ++i) {
    auto revision = NewRevision(std::to_string(i));
    // WriteObjects stores the revision as it stands, so the GUID, HRID, item and state that an add
    // would supply are set here.
    revision->GUID = GenerateObjectGUID();
    revision->HRID = "PART-3-" + std::to_string(i);
    revision->ItemGUID = item;
    revision->LifeCycleStateGUID = cInitialStateGUID;
    // A TDateTime counts days, so revision 2 gets first + 1 and revision 3 gets first + 2, which
    // makes revision 3 the latest.
    revision->CreatedAt = first + i - 1;
    revision->LastModifiedAt = revision->CreatedAt;
    later.push_back(std::move(revision));
  }
  WriteObjects(std::move(later));

  struct TCase {
    std::vector<std::string> Options;
    std::vector<std::string> RevisionIds;
  };
  // Without options an item comes without revisions. Asking for revisions, or for all child
  // objects, brings the latest only; every revision needs the additional option. The exclude
  // option wins over the include option.
  const TCase cases[] = {
      {{}, {}},
      {{"IncludeItemRevisions=true"}, {"3"}},
      {{"IncludeAllChildObjects=true"}, {"3"}},
      {{"IncludeItemRevisions=true", "IncludeAllItemRevisions=true"}, {"1", "2", "3"}},
      {{"IncludeItemRevisions=true", "ExcludeItemRevisions=true"}, {}},
  };
  for (const TCase& c : cases) {
    ZEN_ObjectList items(true);
    const TWriteOutcome read = Read(ZEN_Item::Descriptor(), "GUID = " + Quoted(item), items, c.Options);
    ASSERT_TRUE(read.Success) << read.Message;
    ASSERT_EQ(items.Count(), 1);
    std::vector<std::string> ids;
    for (const ZEN_ItemRevision* r : static_cast<ZEN_Item*>(items.GetItems(0))->Revisions) ids.push_back(r->RevisionId);
    // Sorted because the order in which a read lists the revisions is not part of the rule.
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, c.RevisionIds) << (c.Options.empty() ? "no options" : c.Options.back());
  }

  // Revision 2 of this item was written above, so adding it again through the entry point has to
  // meet the duplicate check.
  auto duplicate = NewRevision("2");
  duplicate->ItemGUID = item;
  const TWriteOutcome refused = Add(ZEN_ItemRevision::Descriptor(), std::move(duplicate));
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "Duplicate revision ID for item revision of PART-3.");
}

// Builds item A with two revisions and something of each dependent class around it, next to an
// item B that the links point to. After A is deleted, whatever belongs to A is gone and B is
// whole.
TEST_P(ItemRulesTest, DeletingAnItemRemovesEverythingThatHangsOnIt) {
  if (!StoreReady()) return;
  const std::string a = AddItem("A");
  const std::string a1 = RevisionOf(a, "1");
  const std::string a2 = AddRevision(a, "2");
  const std::string b = AddItem("B");
  const std::string b1 = RevisionOf(b, "1");
  // Fixed in advance because both the item link and the acquisition pointer below need it.
  const std::string link = "11AA0000-0000-4000-8000-000000000001";
  std::vector<std::unique_ptr<ZEN_Object>> hanging;
  auto parameter = std::make_unique<ZEN_ItemRevisionParameter>();
  parameter->GUID = GenerateObjectGUID();
  parameter->HRID = "Value";
  // The parameter hangs on the first revision and the state change on the second, so a delete that
  // looked at only one of the revisions would leave a row behind.
  parameter->ItemRevisionGUID = a1;
  hanging.push_back(std::move(parameter));
  auto stateChange = std::make_unique<ZEN_LifeCycleStateChange>();
  stateChange->GUID = GenerateObjectGUID();
  stateChange->HRID = "A-1-Release";
  stateChange->ItemRevisionGUID = a2;
  hanging.push_back(std::move(stateChange));
  auto revisionLink = std::make_unique<ZEN_ItemRevisionLink>();
  revisionLink->GUID = GenerateObjectGUID();
  // A's revision is the parent here, which does not block the delete. As the child it would, since
  // a parent's reference keeps a revision in place.
  revisionLink->ParentItemRevisionGUID = a1;
  revisionLink->ChildItemRevisionGUID = b1;
  hanging.push_back(std::move(revisionLink));
  auto itemLink = std::make_unique<ZEN_ItemLink>();
  itemLink->GUID = link;
  itemLink->ParentItemGUID = a;
  itemLink->ChildItemGUID = b;
  hanging.push_back(std::move(itemLink));
  // Pointers for the item, both revisions, the item link and B. The first four belong to A and
  // have to go, so one of the five is left.
  for (const std::string& guid : {a, a1, a2, link, b}) {
    auto pointer = std::make_unique<ZEN_AcquisitionPointer>();
    pointer->GUID = guid;
    hanging.push_back(std::move(pointer));
  }
  WriteObjects(std::move(hanging));

  auto index = std::make_shared<TRecordingSearchIndex>();
  SearchIndexHook = WhileKept(index);
  auto caller = std::make_unique<TRecordingAccessControl>();
  // Taken before the move, because Request owns the object afterwards. The reference is good as
  // long as Request keeps this access control.
  TRecordingAccessControl& accessLists = *caller;
  Request->SetAccessControl(std::move(caller));
  const TWriteOutcome deleted = Delete(ZEN_Item::Descriptor(), a);
  ASSERT_TRUE(deleted.Success) << deleted.Message;

  const std::string revisions = Quoted(a1) + ", " + Quoted(a2);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "GUID = " + Quoted(a)), 0);
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), "ItemGUID = " + Quoted(a)), 0);
  EXPECT_EQ(StoredCount(ZEN_ItemRevisionParameter::Descriptor(), "ItemRevisionGUID in (" + revisions + ")"), 0);
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStateChange::Descriptor(), "ItemRevisionGUID in (" + revisions + ")"), 0);
  // The links are counted without a filter: each has one end on A, and that is enough for it to go
  // although the other end stays.
  EXPECT_EQ(StoredCount(ZEN_ItemRevisionLink::Descriptor(), ""), 0);
  EXPECT_EQ(StoredCount(ZEN_ItemLink::Descriptor(), ""), 0);
  EXPECT_EQ(StoredCount(ZEN_AcquisitionPointer::Descriptor(), ""), 1);
  EXPECT_EQ(StoredCount(ZEN_AcquisitionPointer::Descriptor(), "GUID = " + Quoted(b)), 1);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "GUID = " + Quoted(b)), 1);
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), "GUID = " + Quoted(b1)), 1);

  // Looks for each expected entry and leaves room for others, so the order and any further
  // access-list changes do not matter here.
  for (const std::string& guid : {a, a1, a2})
    EXPECT_NE(std::find(accessLists.Changes.begin(), accessLists.Changes.end(), "Delete " + guid),
              accessLists.Changes.end())
        << guid;
  // Both lists are sorted, since the GUIDs are generated and the order of the two revisions is not
  // fixed.
  std::vector<std::string> components = gComponents.Calls;
  std::sort(components.begin(), components.end());
  std::vector<std::string> expected = {"Delete " + a1, "Delete " + a2};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(components, expected);
  const std::vector<std::string> calls = index->Calls();
  // Three calls for an item with two revisions, with the item's own removal at the end.
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls.back(), "Delete ZEN_Item " + a);
}

// The reverse of the previous link: B's revision is the parent and A's the child. Neither the item
// nor the revision can be deleted while that reference exists, and both stay stored.
TEST_P(ItemRulesTest, ARevisionReferencedByAParentKeepsItsItem) {
  if (!StoreReady()) return;
  const std::string a = AddItem("A");
  const std::string a1 = RevisionOf(a, "1");
  const std::string b1 = RevisionOf(AddItem("B"), "1");
  auto revisionLink = std::make_unique<ZEN_ItemRevisionLink>();
  revisionLink->GUID = GenerateObjectGUID();
  revisionLink->ParentItemRevisionGUID = b1;
  revisionLink->ChildItemRevisionGUID = a1;
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  objects.push_back(std::move(revisionLink));
  WriteObjects(std::move(objects));

  const TWriteOutcome item = Delete(ZEN_Item::Descriptor(), a);
  EXPECT_FALSE(item.Success);
  EXPECT_EQ(item.Message, "Item revisions are referenced by parent item revisions. Please delete them first.");
  // A1 is the item's only revision, so without the refusal this delete would take the item as
  // well. The message speaks of one revision where the item's delete speaks of several.
  const TWriteOutcome revision = Delete(ZEN_ItemRevision::Descriptor(), a1);
  EXPECT_FALSE(revision.Success);
  EXPECT_EQ(revision.Message, "Item revision is referenced by parent item revisions. Please delete them first.");
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "GUID = " + Quoted(a)), 1);
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), "GUID = " + Quoted(a1)), 1);
}

// An item with more revisions than one IN list of an engine takes (Firebird: 1,500) is
// deleted whole, as a smaller one is: its reads by the revisions' GUIDs go in runs.
TEST_P(ItemRulesTest, AnItemWithMoreRevisionsThanAnInListTakesIsDeletedWhole) {
  if (!StoreReady()) return;
  const std::string item = AddItem("Many");
  std::vector<std::unique_ptr<ZEN_Object>> revisions;
  // 2 to 1601 makes 1,600 revisions, and the one added with the item brings them to 1,601, just
  // over the 1,500 of one list.
  for (int i = 2; i <= 1601; ++i) {
    auto revision = NewRevision(std::to_string(i));
    revision->GUID = GenerateObjectGUID();
    revision->HRID = "Many-" + std::to_string(i);
    revision->ItemGUID = item;
    revisions.push_back(std::move(revision));
  }
  // Written straight to the store in one go, which spares 1,600 adds with their checks.
  WriteObjects(std::move(revisions));
  // Asserted first, since a smaller number would let the delete pass without needing more than one
  // run.
  ASSERT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("ItemGUID", item)), 1601);
  const TWriteOutcome deleted = Delete(ZEN_Item::Descriptor(), item);
  ASSERT_TRUE(deleted.Success) << deleted.Message;
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), TSqlCondition::Equal("GUID", item)), 0);
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), TSqlCondition::Equal("ItemGUID", item)), 0);
}

// An item cannot stay without revisions. Deleting one of two leaves the item; deleting the
// remaining one takes the item with its links and pointers, just as the item's own delete would.
TEST_P(ItemRulesTest, DeletingTheLastRevisionDeletesTheItem) {
  if (!StoreReady()) return;
  const std::string a = AddItem("A");
  const std::string a1 = RevisionOf(a, "1");
  const std::string a2 = AddRevision(a, "2");
  const std::string b = AddItem("B");
  // The second revision counts as released: its component record goes with it.
  auto released = StoredObject<ZEN_ItemRevision>(a2);
  // A release date other than zero is what makes the revision count as released here; its
  // lifecycle state is left alone.
  released->ReleaseDate = 45000;
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  auto itemLink = std::make_unique<ZEN_ItemLink>();
  itemLink->GUID = GenerateObjectGUID();
  itemLink->ParentItemGUID = b;
  // A is the child of B. Unlike a link between revisions, an item link does not hold the delete
  // back; it goes with the item.
  itemLink->ChildItemGUID = a;
  const std::string link = itemLink->GUID;
  objects.push_back(std::move(itemLink));
  auto pointer = std::make_unique<ZEN_AcquisitionPointer>();
  pointer->GUID = link;
  objects.push_back(std::move(pointer));
  WriteObjects(std::move(objects));
  {
    TActionRequest writer;
    writer.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    ZEN_Result r;
    // The exact list of component calls further down holds a single delete, so neither the adds
    // nor this direct update called the component rules.
    ASSERT_TRUE(UpdateSingleObject(writer, released.get(), r)) << r.Message;
  }

  ASSERT_TRUE(Delete(ZEN_ItemRevision::Descriptor(), a2).Success);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "GUID = " + Quoted(a)), 1);
  EXPECT_EQ(gComponents.Calls, std::vector<std::string>{"Delete " + a2});

  // The only revision left, so the item has to go in the same delete.
  const TWriteOutcome last = Delete(ZEN_ItemRevision::Descriptor(), a1);
  ASSERT_TRUE(last.Success) << last.Message;
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "GUID = " + Quoted(a)), 0);
  EXPECT_EQ(StoredCount(ZEN_ItemLink::Descriptor(), ""), 0);
  EXPECT_EQ(StoredCount(ZEN_AcquisitionPointer::Descriptor(), ""), 0);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "GUID = " + Quoted(b)), 1);
  // The unreleased revision touched no component record.
  EXPECT_EQ(gComponents.Calls.size(), 1u);
}

// What a release stores for a revision: a top folder with a file, and a sub-folder with a
// file. Answers the GUIDs of the two files.
std::vector<std::string> WriteReleasedData(const std::string& ARevisionGUID) {
  auto top = std::make_unique<ZEN_DataFolder>();
  top->GUID = GenerateObjectGUID();
  top->HRID = "Drawings";
  top->OwnerGUID = ARevisionGUID;
  top->Location = "Drawings";
  auto sub = std::make_unique<ZEN_DataFolder>();
  sub->GUID = GenerateObjectGUID();
  sub->HRID = "Sheets";
  sub->OwnerGUID = ARevisionGUID;
  // The sub-folder names its parent, yet it carries the revision as owner too, so files and
  // folders of every depth can be found by OwnerGUID alone.
  sub->ParentDataFolderGUID = top->GUID;
  sub->Location = "Drawings/Sheets";
  std::vector<std::string> files;
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  // Uses plain pointers while top and sub still own the folders. They are moved into the list only
  // after the loop, since a moved unique_ptr is empty.
  for (const ZEN_DataFolder* folder : {top.get(), sub.get()}) {
    auto file = std::make_unique<ZEN_DataFile>();
    file->GUID = GenerateObjectGUID();
    file->HRID = "a.txt";
    file->OwnerGUID = ARevisionGUID;
    file->DataFolderGUID = folder->GUID;
    // Follows the folder: "Drawings/a.txt" for the first file and "Drawings/Sheets/a.txt" for the
    // second. Both have the same HRID.
    file->Location = folder->Location + "/a.txt";
    file->Hash = "0CC175B9C0F1B6A831C399E269772661";
    files.push_back(file->GUID);
    objects.push_back(std::move(file));
  }
  objects.push_back(std::move(top));
  objects.push_back(std::move(sub));
  WriteObjects(std::move(objects));
  return files;
}

// The data files and folders that a release wrote for a revision go with the revision, in
// the delete's transaction, and so do the data files' search documents; those of other
// revisions stay.
TEST_P(ItemRulesTest, DeletesTakeTheDataFilesAndFoldersOfTheirRevisions) {
  if (!StoreReady()) return;
  const std::string a = AddItem("A");
  const std::string a1 = RevisionOf(a, "1");
  const std::string a2 = AddRevision(a, "2");
  const std::string b = AddItem("B");
  const std::string b1 = RevisionOf(b, "1");
  // The file GUIDs by revision GUID, kept because the rows are gone by the time the index calls
  // are checked.
  std::map<std::string, std::vector<std::string>> files;
  for (const std::string& revision : {a1, a2, b1}) files[revision] = WriteReleasedData(revision);
  // Counts the stored files and folders of one revision, in that order. WriteReleasedData gives
  // each revision two of both, so a revision is either at {2, 2} or at {0, 0}.
  auto dataOf = [&](const std::string& ARevision) {
    return std::make_pair(StoredCount(ZEN_DataFile::Descriptor(), "OwnerGUID = " + Quoted(ARevision)),
                          StoredCount(ZEN_DataFolder::Descriptor(), "OwnerGUID = " + Quoted(ARevision)));
  };
  const std::pair<int, int> none{0, 0}, all{2, 2};
  auto index = std::make_shared<TRecordingSearchIndex>();
  SearchIndexHook = WhileKept(index);
  // Counts the removals of a revision's file documents among all calls so far. Two means one
  // removal for each file; zero means the index was not told to drop any.
  auto removedDocuments = [&](const std::string& ARevision) {
    const std::vector<std::string> calls = index->Calls();
    int n = 0;
    for (const std::string& file : files[ARevision])
      n += static_cast<int>(std::count(calls.begin(), calls.end(), "Delete ZEN_DataFile " + file));
    return n;
  };

  // A revision that is not the item's last.
  ASSERT_TRUE(Delete(ZEN_ItemRevision::Descriptor(), a2).Success);
  EXPECT_EQ(dataOf(a2), none);
  EXPECT_EQ(removedDocuments(a2), 2);
  EXPECT_EQ(dataOf(a1), all);
  EXPECT_EQ(dataOf(b1), all);

  // The item with its remaining revision.
  ASSERT_TRUE(Delete(ZEN_Item::Descriptor(), a).Success);
  // Only a1 is left under the item now, so this covers the item's delete, where the two before and
  // after use the revision's.
  EXPECT_EQ(dataOf(a1), none);
  EXPECT_EQ(removedDocuments(a1), 2);
  EXPECT_EQ(dataOf(b1), all);
  EXPECT_EQ(removedDocuments(b1), 0);

  // A released last revision whose delete fails at its last step keeps everything.
  auto released = StoredObject<ZEN_ItemRevision>(b1);
  ASSERT_TRUE(released);
  // Needed for the failure below to be reached: the delete of an unreleased revision does not call
  // the component step.
  released->ReleaseDate = 45000;
  {
    TActionRequest writer;
    writer.SetAccessControl(std::make_unique<TAccessControl_None>(true));
    ZEN_Result r;
    ASSERT_TRUE(UpdateSingleObject(writer, released.get(), r)) << r.Message;
  }
  gComponents.DeleteFailure = "The component record stays.";
  const TWriteOutcome refused = Delete(ZEN_ItemRevision::Descriptor(), b1);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "The component record stays.");
  // The rows had to survive a failure at the last step, so the deletes before it were undone with
  // the transaction.
  EXPECT_EQ(dataOf(b1), all);
  // The index is outside the store's transaction and cannot be rolled back with it, so the file
  // documents must not be removed for a delete that fails.
  EXPECT_EQ(removedDocuments(b1), 0);
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), "GUID = " + Quoted(b1)), 1);
  EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "GUID = " + Quoted(b)), 1);

  // The same delete passes once the component step succeeds, so nothing from the failed attempt
  // stands in its way.
  gComponents.DeleteFailure.clear();
  ASSERT_TRUE(Delete(ZEN_ItemRevision::Descriptor(), b1).Success);
  EXPECT_EQ(dataOf(b1), none);
  EXPECT_EQ(removedDocuments(b1), 2);
  EXPECT_EQ(StoredCount(ZEN_DataFile::Descriptor(), ""), 0);
  EXPECT_EQ(StoredCount(ZEN_DataFolder::Descriptor(), ""), 0);
}

// A move is an update of a ZEN_MoveItem, whose GUID is that of the item itself. The target folder
// is checked, and the item's revisions are indexed again along with the item.
TEST_P(ItemRulesTest, MovingAnItemChecksItsFolderAndReindexesItsRevisions) {
  if (!StoreReady()) return;
  const std::string a = AddItem("A");
  const std::string a1 = RevisionOf(a, "1");
  auto folder = std::make_unique<ZEN_Folder>();
  folder->HRID = "Target";
  folder->FolderTypeGUID = cFolderTypeGUID;
  const TWriteOutcome target = Add(ZEN_Folder::Descriptor(), std::move(folder));
  ASSERT_TRUE(target.Success) << target.Message;

  auto nowhere = std::make_unique<ZEN_MoveItem>();
  nowhere->GUID = a;
  // A well-formed GUID for which no folder is stored, so the check has to look the folder up.
  nowhere->FolderGUID = "F01DE900-0000-4000-8000-0000000000FF";
  const TWriteOutcome refused = Update(ZEN_MoveItem::Descriptor(), std::move(nowhere));
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "Invalid folder for item.");

  // Installed only after the refused move, so the calls compared below belong to the successful
  // one.
  auto index = std::make_shared<TRecordingSearchIndex>();
  SearchIndexHook = WhileKept(index);
  auto move = std::make_unique<ZEN_MoveItem>();
  move->GUID = a;
  move->FolderGUID = target.GUID;
  const TWriteOutcome moved = Update(ZEN_MoveItem::Descriptor(), std::move(move));
  ASSERT_TRUE(moved.Success) << moved.Message;
  EXPECT_TRUE(GuidsEqual(StoredObject<ZEN_Item>(a)->FolderGUID, target.GUID));
  // The item comes first and its revision second, the other way round from an add.
  EXPECT_EQ(index->Calls(),
            (std::vector<std::string>{"Update ZEN_Item " + a, "Update ZEN_ItemRevision " + a1}));
}

// A revision's HRID is set when the revision is added, with an item or to one, and never
// changed afterwards: every one of those paths keeps it within the name of its released
// files.
TEST_P(ItemRulesTest, EveryPathThatSetsARevisionHRIDKeepsItWithinTheNameOfItsFiles) {
  if (!StoreReady()) return;
  // "<249 P>-1": 251 bytes, the longest.
  const std::string item = AddItem(std::string(249, 'P'));
  ASSERT_FALSE(item.empty());
  struct TCase {
    const char* Name;
    std::string RevisionId;
    // Doubles as the expected outcome: the add must succeed exactly when this is empty.
    std::string Message;  // empty: taken
  };
  // The item's HRID takes 249 bytes and the dash one. Revision "10" therefore makes 252 and is
  // refused, while "2" makes 251 and fits.
  const TCase cases[] = {
      {"one byte more", "10", RevisionHRIDTooLongMessage(252)},
      // A slash is refused in a revision ID, so nothing encoded can make it longer; the
      // longest that fits is taken.
      {"as long as the first", "2", ""},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto revision = NewRevision(c.RevisionId);
    revision->ItemGUID = item;
    const TWriteOutcome added = Add(ZEN_ItemRevision::Descriptor(), std::move(revision));
    EXPECT_EQ(static_cast<bool>(added.Success), c.Message.empty()) << added.Message;
    if (!c.Message.empty()) {
      EXPECT_EQ(added.Message, c.Message);
    }
  }
  // Revision 1 from the item's add and revision 2 from the second case; the refused "10" is not
  // there.
  EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), "ItemGUID = " + Quoted(item)), 2);

  // An update never renames a revision, whatever HRID it brings.
  const std::string first = RevisionOf(item, "1");
  auto renamed = StoredObject<ZEN_ItemRevision>(first);
  const std::string before = renamed->HRID;
  // Too long as well as different. The answer names the change and not the length, so the stored
  // HRID is kept whatever the new one looks like.
  renamed->HRID = std::string(300, 'L');
  const TWriteOutcome updated = Update(ZEN_ItemRevision::Descriptor(), std::move(renamed));
  EXPECT_FALSE(updated.Success);
  EXPECT_EQ(updated.Message, "HRID of Item Revision cannot be changed.");
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(first)->HRID, before);
}

// Runs every test of the fixture twice, once on each engine, so a rule that depends on one
// engine's SQL or letter case fails under that engine's name.
INSTANTIATE_TEST_SUITE_P(Engines, ItemRulesTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

// Items with the component records of their released component revisions, on real stores
// of both engines, with a recording library service configured behind the rules' hook.
class ItemComponentTest : public TBusinessRulePeerTest {
 protected:
  // Installs no recording rules, unlike the fixture above, so component records are really written
  // and deleted. Only the library service behind them is a recorder, and the setting gives the
  // rules an address for it.
  void SetUp() override {
    TBusinessRulePeerTest::SetUp();
    FLibrary.Install();
    if (StoreReady()) SetServiceSetting("LibraryServiceURL", "http://library.test/LibraryService.svc");
  }

  // Collects the calls meant for the library service. A test reads them back by method name with
  // CallsOf.
  TRecordingComponentLibrary FLibrary;
};

// The object web method's delete of an item whose revisions are a released component (with
// its record, written by the component upsert) and a plain revision without one: everything
// that hangs on either goes, and so do the record and its access list.
TEST_P(ItemComponentTest, DeletingAnItemTakesItsComponentRecordAndItsAccessList) {
  if (!StoreReady()) return;
  // Fixed GUIDs, so the expected lists can be written out. The second item and its revision are
  // the ones that must survive.
  const std::string item = "17E30000-0000-4000-8000-000000000001";
  const std::string released = "17E30000-0000-4000-8000-000000000011";
  const std::string plain = "17E30000-0000-4000-8000-000000000012";
  const std::string other = "17E30000-0000-4000-8000-000000000021";
  const std::string otherRevision = "17E30000-0000-4000-8000-000000000022";
  std::vector<std::unique_ptr<ZEN_Object>> objects;
  for (const std::string& guid : {item, other}) {
    auto i = std::make_unique<ZEN_Item>();
    i->GUID = guid;
    i->HRID = guid == item ? "CMP-1" : "CMP-2";
    i->FolderGUID = cRootFolderGUID;
    i->ContentTypeGUID = std::string(cComponentContentTypeGUID);
    i->LifeCycleDefinitionGUID = cLifeCycleGUID;
    i->RevisionNamingSchemeGUID = cSchemeGUID;
    objects.push_back(std::move(i));
  }
  struct TRevision {
    std::string GUID, Item, Id;
    // Decides both the lifecycle state and the release date below, so the two agree for each
    // revision.
    bool Released;
  };
  for (const TRevision& r : {TRevision{released, item, "1", true}, TRevision{plain, item, "2", false},
                             TRevision{otherRevision, other, "1", true}}) {
    auto revision = std::make_unique<ZEN_ItemRevision>();
    revision->GUID = r.GUID;
    // Gives "CMP-1-1", "CMP-1-2" and "CMP-2-1".
    revision->HRID = (r.Item == item ? "CMP-1-" : "CMP-2-") + r.Id;
    revision->RevisionId = r.Id;
    revision->ItemGUID = r.Item;
    revision->ContentTypeGUID = std::string(cComponentContentTypeGUID);
    revision->FolderGUID = cRootFolderGUID;
    revision->LifeCycleStateGUID = r.Released ? cReleasedStateGUID : cInitialStateGUID;
    revision->ReleaseDate = r.Released ? 46000.5 : 0;
    objects.push_back(std::move(revision));
  }
  auto parameter = std::make_unique<ZEN_ItemRevisionParameter>();
  parameter->GUID = GenerateObjectGUID();
  parameter->HRID = "Value";
  parameter->ItemRevisionGUID = released;
  objects.push_back(std::move(parameter));
  auto change = std::make_unique<ZEN_LifeCycleStateChange>();
  change->GUID = GenerateObjectGUID();
  change->HRID = "CMP-1-1-Release";
  change->ItemRevisionGUID = released;
  objects.push_back(std::move(change));
  auto revisionLink = std::make_unique<ZEN_ItemRevisionLink>();
  revisionLink->GUID = GenerateObjectGUID();
  // The deleted item's revision is the parent, so the link does not block the delete and has to go
  // with it.
  revisionLink->ParentItemRevisionGUID = released;
  revisionLink->ChildItemRevisionGUID = otherRevision;
  objects.push_back(std::move(revisionLink));
  auto itemLink = std::make_unique<ZEN_ItemLink>();
  itemLink->GUID = "17E30000-0000-4000-8000-000000000031";
  itemLink->ParentItemGUID = item;
  itemLink->ChildItemGUID = other;
  objects.push_back(std::move(itemLink));
  // The literal is wrapped in std::string because all elements of the braced list must have the
  // same type for the loop to compile.
  for (const std::string& guid : {item, released, plain, std::string("17E30000-0000-4000-8000-000000000031"), other}) {
    auto pointer = std::make_unique<ZEN_AcquisitionPointer>();
    pointer->GUID = guid;
    objects.push_back(std::move(pointer));
  }
  WriteObjects(std::move(objects));
  // The plain revision is left out on purpose: the store then holds two component records, and the
  // deleted item has one revision with a record and one without.
  for (const std::string& guid : {released, otherRevision}) {
    auto revision = StoredObject<ZEN_ItemRevision>(guid);
    ASSERT_TRUE(revision);
    ZEN_Result upserted;
    ASSERT_TRUE(UpsertComponentRecord(*Request, revision.get(), upserted)) << upserted.Message;
  }
  ASSERT_EQ(StoredCount(ZEN_Component::Descriptor(), ""), 2);

  // The upsert removes an earlier library item before it creates one: only later calls count.
  const size_t earlierRemovals = FLibrary.CallsOf("RemoveItem").size();
  auto caller = std::make_unique<TRecordingAccessControl>();
  TRecordingAccessControl& accessLists = *caller;
  Request->SetAccessControl(std::move(caller));
  const TWriteOutcome deleted = Delete(ZEN_Item::Descriptor(), item);
  ASSERT_TRUE(deleted.Success) << deleted.Message;

  const std::string mine = "'" + released + "', '" + plain + "'";
  // A class, a filter and the number of its rows that must remain after the delete. An empty
  // filter counts the whole class.
  struct TLeft {
    TZEN_Class Class;
    std::string Filter;
    int Count;
  };
  // Where a class appears twice, one row shows what is gone and the other what stayed. For
  // revisions, none is left of the deleted item and one in all, which is the other item's.
  const TLeft left[] = {
      {ZEN_Item::Descriptor(), "", 1},
      {ZEN_ItemRevision::Descriptor(), "ItemGUID = '" + item + "'", 0},
      {ZEN_ItemRevision::Descriptor(), "", 1},
      {ZEN_Component::Descriptor(), "GUID in (" + mine + ")", 0},
      {ZEN_Component::Descriptor(), "GUID = '" + otherRevision + "'", 1},
      {ZEN_ItemRevisionParameter::Descriptor(), "", 0},
      {ZEN_LifeCycleStateChange::Descriptor(), "", 0},
      {ZEN_ItemRevisionLink::Descriptor(), "", 0},
      {ZEN_ItemLink::Descriptor(), "", 0},
      {ZEN_AcquisitionPointer::Descriptor(), "", 1},
      {ZEN_AcquisitionPointer::Descriptor(), "GUID = '" + other + "'", 1},
  };
  for (const TLeft& l : left)
    EXPECT_EQ(StoredCount(l.Class, l.Filter), l.Count) << l.Class->ClassName() << " " << l.Filter;

  // The access lists of the item, both revisions and the one component record, none other.
  std::vector<std::string> lists = accessLists.ClassChanges;
  std::sort(lists.begin(), lists.end());
  std::vector<std::string> expected = {"Delete ZEN_Component " + released, "Delete ZEN_Item " + item,
                                       "Delete ZEN_ItemRevision " + plain, "Delete ZEN_ItemRevision " + released};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lists, expected);
  // The library hears of every revision of the item, released or not.
  std::vector<std::string> removed;
  const std::vector<TLibraryCall> removals = FLibrary.CallsOf("RemoveItem");
  // Starts after the removals that the upserts made, so only those of the delete are collected.
  for (size_t i = earlierRemovals; i < removals.size(); ++i) removed.push_back(removals[i].RevisionID);
  std::sort(removed.begin(), removed.end());
  // The GUIDs end in 11 and 12, so released comes before plain in sorted order and the literal
  // list needs no sorting.
  EXPECT_EQ(removed, (std::vector<std::string>{released, plain}));
}

// The revision handler's delete of released revisions, one with a component record and one
// of another content type that never had one: both go, the record and its access list with
// the first; the library hears of both.
TEST_P(ItemComponentTest, DeletingAReleasedRevisionTakesItsRecordIfItHasOne) {
  if (!StoreReady()) return;
  // HasRecord says whether the upsert creates a component record for this content type, and so
  // whether a record and its access list are there to be deleted.
  struct TCase {
    const char* Name;
    std::string ContentType;
    bool HasRecord;
  };
  const TCase cases[] = {{"component", std::string(cComponentContentTypeGUID), true},
                         {"document", cContentTypeGUID, false}};
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    auto item = std::make_unique<ZEN_Item>();
    item->GUID = GenerateObjectGUID();
    item->HRID = c.Name;
    item->FolderGUID = cRootFolderGUID;
    item->ContentTypeGUID = c.ContentType;
    item->LifeCycleDefinitionGUID = cLifeCycleGUID;
    item->RevisionNamingSchemeGUID = cSchemeGUID;
    auto revision = std::make_unique<ZEN_ItemRevision>();
    revision->GUID = GenerateObjectGUID();
    revision->HRID = std::string(c.Name) + "-1";
    revision->RevisionId = "1";
    revision->ItemGUID = item->GUID;
    revision->ContentTypeGUID = c.ContentType;
    revision->FolderGUID = cRootFolderGUID;
    revision->LifeCycleStateGUID = cReleasedStateGUID;
    revision->ReleaseDate = 46000.5;
    // Both GUIDs are copied before the objects are moved into the list, after which the pointers
    // are empty.
    const std::string guid = revision->GUID;
    const std::string itemGUID = item->GUID;
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    objects.push_back(std::move(item));
    objects.push_back(std::move(revision));
    WriteObjects(std::move(objects));
    auto stored = StoredObject<ZEN_ItemRevision>(guid);
    ASSERT_TRUE(stored);
    ZEN_Result upserted;
    // Succeeds for the document too, but writes no record for it. The count that follows holds
    // both cases to that.
    ASSERT_TRUE(UpsertComponentRecord(*Request, stored.get(), upserted)) << upserted.Message;
    ASSERT_EQ(StoredCount(ZEN_Component::Descriptor(), "GUID = '" + guid + "'"), c.HasRecord ? 1 : 0);

    const size_t earlierRemovals = FLibrary.CallsOf("RemoveItem").size();
    // A new recorder for each case, so its changes come from this delete alone.
    auto caller = std::make_unique<TRecordingAccessControl>();
    TRecordingAccessControl& accessLists = *caller;
    Request->SetAccessControl(std::move(caller));
    const TWriteOutcome deleted = Delete(ZEN_ItemRevision::Descriptor(), guid);
    ASSERT_TRUE(deleted.Success) << deleted.Message;
    EXPECT_EQ(StoredCount(ZEN_ItemRevision::Descriptor(), "GUID = '" + guid + "'"), 0);
    // Each item has a single revision, so the item goes with it.
    EXPECT_EQ(StoredCount(ZEN_Item::Descriptor(), "GUID = '" + itemGUID + "'"), 0);
    EXPECT_EQ(StoredCount(ZEN_Component::Descriptor(), "GUID = '" + guid + "'"), 0);
    const bool recordList = std::find(accessLists.ClassChanges.begin(), accessLists.ClassChanges.end(),
                                      "Delete ZEN_Component " + guid) != accessLists.ClassChanges.end();
    // Checked in both directions: the entry must be there for the component and absent for the
    // document.
    EXPECT_EQ(recordList, c.HasRecord);
    const std::vector<TLibraryCall> removals = FLibrary.CallsOf("RemoveItem");
    // Exactly one removal more than before, with or without a record, and it names the deleted
    // revision.
    ASSERT_EQ(removals.size(), earlierRemovals + 1);
    EXPECT_EQ(removals.back().RevisionID, guid);
  }
}

// The component tests run on both engines as well, since the records, links and pointers they
// count are rows of a real store.
INSTANTIATE_TEST_SUITE_P(Engines, ItemComponentTest, ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL),
                         EngineTestName);

}  // namespace
}  // namespace quarn
