// Lifecycle definitions, transitions and state changes through the entry points on real
// stores of both engines: the initial state chosen by index, transitions naming states by
// HRID stored with the states' new GUIDs, children left out of a save deleted, the checks
// with their messages, state changes along valid transitions only, and the public grants
// (only while a grant is installed, before the commit).
#include "domain/LifeCycleRequestHandlers.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "domain/API_RequestHandlersExt.h"
#include "domain/WebMethodCommon.h"
#include "tests/support/BusinessRuleStores.h"

namespace quarn {
namespace {

using namespace test_support;

::testing::Environment* const gMariaDB = RegisterMariaDBTestEnvironment();

// --- a definition payload

ZEN_LifeCycleState* NewState(const std::string& AHRID, int32_t AIndex, bool ASaysInitial = false) {
  // Built under a unique_ptr and given up by release(), so nothing leaks if an assignment throws;
  // the caller owns the bare pointer until it puts it into a list. No GUID is set, which is what
  // lets transitions name the state by its HRID.
  auto state = std::make_unique<ZEN_LifeCycleState>();
  state->HRID = AHRID;
  state->StateIndex = AIndex;
  state->IsInitialState = ASaysInitial;
  return state.release();
}

// Takes over the states passed in: each bare pointer goes into the stage's list in argument order.
// That order matters, since payload order decides between states of equal StateIndex.
ZEN_LifeCycleStage* NewStage(const std::string& AHRID, int32_t AIndex, std::vector<ZEN_LifeCycleState*> AStates) {
  auto stage = std::make_unique<ZEN_LifeCycleStage>();
  stage->HRID = AHRID;
  stage->StageIndex = AIndex;
  for (ZEN_LifeCycleState* s : AStates) stage->States.Add(s);
  return stage.release();
}

// ABefore and AAfter go unchecked into the GUID fields, so a test can pass either a state's GUID
// or its HRID; saving the definition must turn the HRID into a GUID.
ZEN_LifeCycleStateTransition* NewTransition(const std::string& AHRID, const std::string& ABefore,
                                            const std::string& AAfter, int32_t AIndex) {
  auto transition = std::make_unique<ZEN_LifeCycleStateTransition>();
  transition->HRID = AHRID;
  transition->LifeCycleStateBeforeGUID = ABefore;
  transition->LifeCycleStateAfterGUID = AAfter;
  transition->TransitionIndex = AIndex;
  return transition.release();
}

// Stages "Work" (Draft 2, said to be initial) and "Review" (Open 1, Done 1); transitions by
// state HRID: Open -> Draft, Draft -> Done; one content-type link.
std::unique_ptr<ZEN_LifeCycleDefinition> NewDefinition(const std::string& AHRID = "Workflow") {
  auto definition = std::make_unique<ZEN_LifeCycleDefinition>();
  definition->HRID = AHRID;
  // Draft claims to be initial although its index 2 is the highest, so a save that trusted the
  // sent flag would be noticed.
  definition->Stages.Add(NewStage("Work", 0, {NewState("Draft", 2, true)}));
  // Open and Done tie at the lowest index 1. Open comes first in the payload, so it must become
  // the initial state.
  definition->Stages.Add(NewStage("Review", 1, {NewState("Open", 1), NewState("Done", 1)}));
  // The only transition that leaves Open. A second one would break the rule of a single transition
  // from the initial state, and every test that starts from this payload would be refused.
  definition->StateTransitions.Add(NewTransition("Start", "Open", "Draft", 0));
  definition->StateTransitions.Add(NewTransition("Finish", "Draft", "Done", 1));
  // Only the content type is given. The link's HRID and ObjectGUID are left for the save to fill,
  // which the first test checks.
  auto link = std::make_unique<ZEN_ContentTypeLink>();
  link->ContentTypeGUID = cContentTypeGUID;
  definition->ContentTypeLinks.Add(link.release());
  return definition;
}

// --- installable grant and access-list query that record what they were asked

struct TSecurityRecord {
  // Holds only grants that went through, in the order they were made: a refused one raises before
  // it is recorded.
  std::vector<std::string> Grants;        // "<GUID> <rights>"
  std::vector<std::string> ListQueries;   // GUIDs
  std::vector<std::string> Restricted;    // GUIDs whose list has entries
  std::string FailGrantOf;                // a grant of this GUID raises ("*": any)
  // -1 turns this off. With 2, the first two grants succeed and the third raises, because the
  // count is taken from the grants already recorded.
  int FailGrantAfter = -1;                // the grant after this many made raises
  std::vector<std::string> Revoked;       // GUIDs whose grant was taken back
};
// Global because the recording functions are installed as plain function pointers and get nothing
// but the session and the object. Tests assign {} to it between phases, which also puts
// FailGrantAfter back to -1.
TSecurityRecord gSecurity;

// Plays the security service's grant. Both failure checks come before the push_back, so a raised
// grant never shows up as made; the raised text is what the failed add is expected to answer.
void RecordingGrant(const std::string&, const std::string& AObjectGUID, int32_t AAccessRights) {
  if (gSecurity.FailGrantOf == "*" || gSecurity.FailGrantOf == AObjectGUID)
    RaiseError("The security service refused the grant", 0, llError);
  if (gSecurity.FailGrantAfter >= 0 && static_cast<int>(gSecurity.Grants.size()) >= gSecurity.FailGrantAfter)
    RaiseError("The security service refused the grant", 0, llError);
  gSecurity.Grants.push_back(AObjectGUID + " " + std::to_string(AAccessRights));
}

// Keeps the GUID alone, without rights, so a comparison with Grants must first cut the rights off.
void RecordingRevoke(const std::string&, const std::string& AObjectGUID) { gSecurity.Revoked.push_back(AObjectGUID); }

// Notes the question before answering it, so ListQueries also holds objects that then get no
// grant. True means the list already has entries and the transition must be left as it is.
bool RecordingListQuery(const std::string&, const std::string& AObjectGUID) {
  gSecurity.ListQueries.push_back(AObjectGUID);
  for (const std::string& g : gSecurity.Restricted)
    if (GuidsEqual(g, AObjectGUID)) return true;
  return false;
}

class LifeCycleRulesTest : public TBusinessRuleStoreTest {
 protected:
  void SetUp() override {
    TBusinessRuleStoreTest::SetUp();
    // The record outlives the fixture object, so what an earlier test noted or switched to failing
    // has to be dropped here.
    gSecurity = {};
  }
  void TearDown() override {
    // The hooks are process-wide: one left installed would make later tests ask and grant through
    // these recorders. They are emptied before the base class tears down its own part.
    PublicAccessGrantHook = nullptr;
    PublicAccessRevokeHook = nullptr;
    AccessListQueryHook = nullptr;
    TBusinessRuleStoreTest::TearDown();
  }

  // The stored definition with every child, read through the handler.
  std::unique_ptr<ZEN_LifeCycleDefinition> ReadDefinition(const std::string& AGUID) {
    // Created as the owner of its items, so a read that finds none or several frees them on the
    // early return below.
    ZEN_ObjectList found(true);
    const TWriteOutcome read = Read(ZEN_LifeCycleDefinition::Descriptor(), "GUID = '" + AGUID + "'", found,
                                    {"IncludeAllChildObjects=true"});
    EXPECT_TRUE(read.Success) << read.Message;
    if (found.Count() != 1) return nullptr;
    // Ownership moves in two steps: the unique_ptr takes the object, then FreeOnClear is switched
    // off so that the list does not free it a second time when it goes out of scope. This is sound
    // only because the count was checked to be exactly one.
    std::unique_ptr<ZEN_Object> object(found.GetItems(0));
    found.FreeOnClear = false;
    return std::unique_ptr<ZEN_LifeCycleDefinition>(dynamic_cast<ZEN_LifeCycleDefinition*>(object.release()));
  }

  // An item naming the reference definition and its revision in the initial state.
  std::string WriteItemWithRevision() {
    auto item = std::make_unique<ZEN_Item>();
    // The GUIDs are generated here rather than left to the store, because the revision must name
    // its item before either is written.
    item->GUID = GenerateObjectGUID();
    item->HRID = "PART-1";
    item->FolderGUID = cRootFolderGUID;
    item->ContentTypeGUID = cContentTypeGUID;
    item->LifeCycleDefinitionGUID = cLifeCycleGUID;
    item->RevisionNamingSchemeGUID = cSchemeGUID;
    auto revision = std::make_unique<ZEN_ItemRevision>();
    revision->GUID = GenerateObjectGUID();
    revision->HRID = "PART-1-1";
    revision->RevisionId = "1";
    revision->ItemGUID = item->GUID;
    revision->ContentTypeGUID = cContentTypeGUID;
    revision->FolderGUID = cRootFolderGUID;
    // The start state of cReleaseTransitionGUID, so a fresh revision can take that transition
    // exactly once.
    revision->LifeCycleStateGUID = cInitialStateGUID;
    // Copied now because the revision is moved into the vector below and the pointer is empty
    // afterwards.
    const std::string guid = revision->GUID;
    std::vector<std::unique_ptr<ZEN_Object>> objects;
    objects.push_back(std::move(item));
    objects.push_back(std::move(revision));
    WriteObjects(std::move(objects));
    return guid;
  }

  // Sends only the revision and the transition. The change's HRID and its state after are worked
  // out while it is added, and the caller reads the outcome's message for refusals.
  TWriteOutcome ChangeState(const std::string& ARevisionGUID, const std::string& ATransitionGUID) {
    auto change = std::make_unique<ZEN_LifeCycleStateChange>();
    change->ItemRevisionGUID = ARevisionGUID;
    change->LifeCycleStateTransitionGUID = ATransitionGUID;
    return Add(ZEN_LifeCycleStateChange::Descriptor(), std::move(change));
  }
};

// Searches across all stages, since a state HRID may occur only once in a whole definition. The
// comparison is exact in case. The result is null when nothing matches, and otherwise points into
// ADefinition, so it must not be used after the definition is freed.
const ZEN_LifeCycleState* StateNamed(const ZEN_LifeCycleDefinition& ADefinition, const std::string& AHRID) {
  for (const ZEN_LifeCycleStage* stage : ADefinition.Stages)
    for (const ZEN_LifeCycleState* state : stage->States)
      if (state->HRID == AHRID) return state;
  return nullptr;
}

// Sends a payload without any GUIDs and reads it back, so each GUID compared below was given
// during the save.
TEST_P(LifeCycleRulesTest, StatesNamedByHRIDAreStoredWithTheirNewGUIDsInTheTransitions) {
  if (!StoreReady()) return;
  const TWriteOutcome added = Add(ZEN_LifeCycleDefinition::Descriptor(), NewDefinition());
  ASSERT_TRUE(added.Success) << added.Message;
  std::unique_ptr<ZEN_LifeCycleDefinition> stored = ReadDefinition(added.GUID);
  ASSERT_TRUE(stored);

  // Asserted rather than expected: the lines below index the list and would read past its end if a
  // stage were missing.
  ASSERT_EQ(stored->Stages.size(), 2);
  EXPECT_EQ(stored->Stages[0]->HRID, "Work");
  EXPECT_EQ(stored->Stages[1]->HRID, "Review");
  const ZEN_LifeCycleState* draft = StateNamed(*stored, "Draft");
  const ZEN_LifeCycleState* open = StateNamed(*stored, "Open");
  const ZEN_LifeCycleState* done = StateNamed(*stored, "Done");
  ASSERT_TRUE(draft && open && done);
  // The lowest index wins, the first in payload order among equals; what was sent does not.
  EXPECT_TRUE(open->IsInitialState);
  EXPECT_FALSE(draft->IsInitialState);
  EXPECT_FALSE(done->IsInitialState);
  // Counts in the store as well, so that exactly one state carries the flag there and not just in
  // the object read back.
  EXPECT_EQ(StoredCount(ZEN_LifeCycleState::Descriptor(),
                        "(LifeCycleDefinitionGUID = '" + added.GUID + "') and (IsInitialState = '1')"),
            1);
  for (const ZEN_LifeCycleState* s : {draft, open, done}) {
    EXPECT_TRUE(IsValidGUID(s->GUID)) << s->HRID;
    EXPECT_EQ(s->LifeCycleDefinitionGUID, added.GUID);
  }
  // Open was sent inside the second stage, so its stage reference must be that stage's new GUID.
  EXPECT_EQ(open->LifeCycleStageGUID, stored->Stages[1]->GUID);

  ASSERT_EQ(stored->StateTransitions.size(), 2);
  EXPECT_EQ(stored->StateTransitions[0]->HRID, "Start");
  // Sent as the text "Open"; stored as the GUID that Open received in the same save.
  EXPECT_EQ(stored->StateTransitions[0]->LifeCycleStateBeforeGUID, open->GUID);
  EXPECT_EQ(stored->StateTransitions[0]->LifeCycleStateAfterGUID, draft->GUID);
  EXPECT_EQ(stored->StateTransitions[1]->LifeCycleStateBeforeGUID, draft->GUID);
  EXPECT_EQ(stored->StateTransitions[1]->LifeCycleStateAfterGUID, done->GUID);

  ASSERT_EQ(stored->ContentTypeLinks.size(), 1);
  // A link sent without an HRID gets its own GUID as HRID.
  EXPECT_EQ(stored->ContentTypeLinks[0]->HRID, stored->ContentTypeLinks[0]->GUID);
  EXPECT_EQ(stored->ContentTypeLinks[0]->ObjectGUID, added.GUID);
}

// Starts from three states, two transitions and one link. The update drops Done and adds Closed,
// replaces one transition and empties the links, so three states, two transitions and no link must
// remain.
TEST_P(LifeCycleRulesTest, ASaveWithChildrenLeftOutDeletesThem) {
  if (!StoreReady()) return;
  const TWriteOutcome added = Add(ZEN_LifeCycleDefinition::Descriptor(), NewDefinition());
  ASSERT_TRUE(added.Success) << added.Message;
  std::unique_ptr<ZEN_LifeCycleDefinition> edited = ReadDefinition(added.GUID);
  ASSERT_TRUE(edited);
  // Copied because the edited definition is moved into the update, while the GUID is needed
  // afterwards to show that Draft kept its identity.
  const std::string keptDraft = StateNamed(*edited, "Draft")->GUID;
  // "Done" goes, with the transition to it and the link; a new state comes by HRID.
  ZEN_LifeCycleStateList& review = edited->Stages[1]->States;
  ASSERT_EQ(review.size(), 2);
  // Equal indexes come back in either order.
  const int done = review[0]->HRID == "Done" ? 0 : 1;
  // The list's Delete removes the slot without freeing the object, so the object is freed first,
  // while the list can still reach it.
  delete review[done];
  review.Delete(done);
  // Index 5 lies above Open's 1, so the new state does not take over as the initial one.
  review.Add(NewState("Closed", 5));
  // This is "Finish", which leads to the removed Done. Left in, it would name a state that the
  // payload no longer holds.
  delete edited->StateTransitions[1];
  edited->StateTransitions.Delete(1);
  // Mixes both ways of naming: Draft already has a stored GUID, while Closed is new and can only
  // be named by its HRID.
  edited->StateTransitions.Add(NewTransition("Close", keptDraft, "Closed", 1));
  // Sent empty, as a reader marks a list it found: the links go.
  edited->ContentTypeLinks.Clear();
  edited->ContentTypeLinks.Sent = true;
  const TWriteOutcome updated = Update(ZEN_LifeCycleDefinition::Descriptor(), std::move(edited));
  ASSERT_TRUE(updated.Success) << updated.Message;

  std::unique_ptr<ZEN_LifeCycleDefinition> stored = ReadDefinition(added.GUID);
  ASSERT_TRUE(stored);
  EXPECT_EQ(StateNamed(*stored, "Done"), nullptr);
  ASSERT_NE(StateNamed(*stored, "Closed"), nullptr);
  // A state sent with its GUID is updated in place; a new GUID here would mean it was deleted and
  // added again, breaking whatever refers to it.
  EXPECT_EQ(StateNamed(*stored, "Draft")->GUID, keptDraft);
  ASSERT_EQ(stored->StateTransitions.size(), 2);
  EXPECT_EQ(stored->StateTransitions[1]->LifeCycleStateAfterGUID, StateNamed(*stored, "Closed")->GUID);
  EXPECT_EQ(stored->ContentTypeLinks.size(), 0);
  const std::string byDefinition = "LifeCycleDefinitionGUID = '" + added.GUID + "'";
  // Draft, Open and Closed. Counting by definition also catches a row of Done that stayed behind
  // without appearing in the definition read back.
  EXPECT_EQ(StoredCount(ZEN_LifeCycleState::Descriptor(), byDefinition), 3);
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStateTransition::Descriptor(), byDefinition), 2);
  EXPECT_EQ(StoredCount(ZEN_ContentTypeLink::Descriptor(), "ObjectGUID = '" + added.GUID + "'"), 0);
}

// Each case spoils an otherwise valid payload in one respect and expects the exact message, so a
// different check answering first also fails the test.
TEST_P(LifeCycleRulesTest, RefusesBadDefinitionsWithTheirMessages) {
  if (!StoreReady()) return;
  struct TCase {
    const char* Name;
    std::function<void(ZEN_LifeCycleDefinition&)> Change;
    std::string Message;
  };
  const TCase cases[] = {
      {"empty HRID", [](ZEN_LifeCycleDefinition& d) { d.HRID.clear(); }, "Invalid lifecycle definition HRID."},
      {"no stages", [](ZEN_LifeCycleDefinition& d) { d.Stages.Clear(); },
       "Invalid lifecycle definition. It contains no stages."},
      {"no transitions", [](ZEN_LifeCycleDefinition& d) { d.StateTransitions.Clear(); },
       "Invalid lifecycle definition. It contains no state transitions."},
      {"empty stage HRID", [](ZEN_LifeCycleDefinition& d) { d.Stages[1]->HRID.clear(); },
       "Invalid lifecycle definition. Invalid stage HRID."},
      {"stage HRIDs differing in case", [](ZEN_LifeCycleDefinition& d) { d.Stages[1]->HRID = "WORK"; },
       "Invalid lifecycle definition. Duplicate stage HRID: WORK."},
      {"empty state HRID", [](ZEN_LifeCycleDefinition& d) { d.Stages[1]->States[1]->HRID.clear(); },
       "Invalid lifecycle definition. Invalid state HRID."},
      {"state HRIDs repeated across stages", [](ZEN_LifeCycleDefinition& d) { d.Stages[1]->States[1]->HRID = "draft"; },
       "Invalid lifecycle definition. Duplicate state HRID: draft."},
      {"no states",
       [](ZEN_LifeCycleDefinition& d) {
         // Both stages stay and only their states go, so the payload gets past the check for
         // missing stages and reaches the one for missing states.
         d.Stages[0]->States.Clear();
         d.Stages[1]->States.Clear();
       },
       "Invalid lifecycle definition. It contains no states."},
      {"two transitions from the initial state by GUID",
       [](ZEN_LifeCycleDefinition& d) {
         // Gives Open, the initial state, a GUID and lets both transitions start there, one
         // writing it in lower case. They count as two starts from the same state only if the
         // letter case of GUIDs is ignored.
         d.Stages[1]->States[0]->GUID = "11FE0000-0000-4000-8000-0000000000AA";
         d.StateTransitions[0]->LifeCycleStateBeforeGUID = "11fe0000-0000-4000-8000-0000000000aa";
         d.StateTransitions[1]->LifeCycleStateBeforeGUID = "11FE0000-0000-4000-8000-0000000000AA";
       },
       "Invalid lifecycle definition. There should be only one transition from the initial state."},
      {"empty transition HRID", [](ZEN_LifeCycleDefinition& d) { d.StateTransitions[1]->HRID.clear(); },
       "Invalid lifecycle definition. Invalid state transition HRID."},
      {"transition HRIDs differing in case", [](ZEN_LifeCycleDefinition& d) { d.StateTransitions[1]->HRID = "start"; },
       "Invalid lifecycle definition. Duplicate state transition HRID: start."},
      {"the HRID of another definition", [](ZEN_LifeCycleDefinition& d) { d.HRID = "Basic"; },
       "Duplicate lifecycle definition HRID."},
      {"a start state no state has", [](ZEN_LifeCycleDefinition& d) { d.StateTransitions[1]->LifeCycleStateBeforeGUID = "Nowhere"; },
       "Invalid lifecycle definition. State before of transition \"Finish\" is invalid."},
      {"an empty target state", [](ZEN_LifeCycleDefinition& d) { d.StateTransitions[0]->LifeCycleStateAfterGUID.clear(); },
       "Invalid lifecycle definition. State after of transition \"Start\" is invalid."},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Name);
    // Built anew for each case, so no change carries over to the next. The HRID "Refused" is what
    // the count after the loop looks for.
    std::unique_ptr<ZEN_LifeCycleDefinition> definition = NewDefinition("Refused");
    c.Change(*definition);
    const TWriteOutcome added = Add(ZEN_LifeCycleDefinition::Descriptor(), std::move(definition));
    EXPECT_FALSE(added.Success);
    EXPECT_EQ(added.Message, c.Message);
  }
  // Nothing of the refused payloads was kept.
  EXPECT_EQ(StoredCount(ZEN_LifeCycleDefinition::Descriptor(), "HRID = 'Refused'"), 0);
  // An empty filter covers the whole store. Zero is right because the reference definition has
  // states but no stages.
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStage::Descriptor(), ""), 0);
}

TEST_P(LifeCycleRulesTest, ADefinitionThatItemsUseCannotBeDeleted) {
  if (!StoreReady()) return;
  WriteItemWithRevision();
  const TWriteOutcome used = Delete(ZEN_LifeCycleDefinition::Descriptor(), cLifeCycleGUID);
  EXPECT_FALSE(used.Success);
  EXPECT_EQ(used.Message, "Cannot delete lifecycle definition. It is currently used by items.");
  // A refused delete must leave the children alone: both states of the reference definition are
  // still there.
  EXPECT_EQ(StoredCount(ZEN_LifeCycleState::Descriptor(), std::string("LifeCycleDefinitionGUID = '") + cLifeCycleGUID + "'"),
            2);

  // The counterpart: a definition that no item names can be deleted, and its stages, states,
  // transitions and links go with it.
  const TWriteOutcome added = Add(ZEN_LifeCycleDefinition::Descriptor(), NewDefinition());
  ASSERT_TRUE(added.Success) << added.Message;
  const TWriteOutcome deleted = Delete(ZEN_LifeCycleDefinition::Descriptor(), added.GUID);
  EXPECT_TRUE(deleted.Success) << deleted.Message;
  const std::string byDefinition = "LifeCycleDefinitionGUID = '" + added.GUID + "'";
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStage::Descriptor(), byDefinition), 0);
  EXPECT_EQ(StoredCount(ZEN_LifeCycleState::Descriptor(), byDefinition), 0);
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStateTransition::Descriptor(), byDefinition), 0);
  // Links refer to their owner through ObjectGUID, not LifeCycleDefinitionGUID, hence the separate
  // filter.
  EXPECT_EQ(StoredCount(ZEN_ContentTypeLink::Descriptor(), "ObjectGUID = '" + added.GUID + "'"), 0);
}

TEST_P(LifeCycleRulesTest, AStateChangeMovesTheRevisionAlongAValidTransitionOnly) {
  if (!StoreReady()) return;
  auto index = std::make_shared<TRecordingSearchIndex>();
  SearchIndexHook = WhileKept(index);
  const std::string revision = WriteItemWithRevision();

  EXPECT_EQ(ChangeState("", cReleaseTransitionGUID).Message, "Invalid item revision.");
  EXPECT_EQ(ChangeState(revision, "").Message, "Invalid state transition.");
  // A transition that does not exist gets the same answer as one the caller has no right to, so
  // the message does not reveal which of the two it was.
  EXPECT_EQ(ChangeState(revision, "11FE7A00-0000-4000-8000-0000000000FF").Message,
            "You are not allowed to use this transition");

  const TWriteOutcome changed = ChangeState(revision, cReleaseTransitionGUID);
  ASSERT_TRUE(changed.Success) << changed.Message;
  std::unique_ptr<ZEN_LifeCycleStateChange> change = StoredObject<ZEN_LifeCycleStateChange>(changed.GUID);
  ASSERT_TRUE(change);
  // Composed from the revision's HRID and the transition's: "PART-1-1", a hyphen and "Release".
  EXPECT_EQ(change->HRID, "PART-1-1-Release");
  EXPECT_EQ(change->LifeCycleStateAfterGUID, cReleasedStateGUID);
  EXPECT_EQ(change->ItemRevisionGUID, revision);
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(revision)->LifeCycleStateGUID, cReleasedStateGUID);
  // Exactly one call: the three refused attempts above reached the index with nothing, and the
  // accepted change reports the moved revision, not the state change object.
  EXPECT_EQ(index->Calls(), std::vector<std::string>{"Update ZEN_ItemRevision " + revision});

  // The revision has left the transition's start state.
  const TWriteOutcome again = ChangeState(revision, cReleaseTransitionGUID);
  EXPECT_FALSE(again.Success);
  EXPECT_EQ(again.Message, "State transition \"Release\" is not valid for the item revision's current state.");
  // Still one: the second, refused attempt left no state change behind.
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStateChange::Descriptor(), "ItemRevisionGUID = '" + revision + "'"), 1);
}

TEST_P(LifeCycleRulesTest, ACallerWithoutRightsOnTheTransitionCannotUseIt) {
  if (!StoreReady()) return;
  const std::string revision = WriteItemWithRevision();
  TTestAccessControl& caller = UseTestCaller(*Request);
  caller.AllowOperations = true;
  // An administrator may change every revision: only the transition's own right is missing.
  caller.Admin = true;
  // The denial names this one transition, so the refusal must come from a check on the transition
  // itself and not from rights on the revision.
  caller.DeniedObjects.insert(cReleaseTransitionGUID);
  const TWriteOutcome refused = ChangeState(revision, cReleaseTransitionGUID);
  EXPECT_FALSE(refused.Success);
  EXPECT_EQ(refused.Message, "You are not allowed to use this transition");
  // The refusal comes before the revision is moved: it still stands in its initial state.
  EXPECT_EQ(StoredObject<ZEN_ItemRevision>(revision)->LifeCycleStateGUID, cInitialStateGUID);
}

// Runs through four phases: no hooks, hooks on an add, an update with one restricted transition,
// and a grant that fails. The record is cleared between phases so that each comparison sees its
// own calls only.
TEST_P(LifeCycleRulesTest, GrantsAreMadeOnlyWhileInstalledAndBeforeTheCommit) {
  if (!StoreReady()) return;
  // Nothing installed: the add succeeds without asking anyone.
  const TWriteOutcome plain = Add(ZEN_LifeCycleDefinition::Descriptor(), NewDefinition("Plain"));
  ASSERT_TRUE(plain.Success) << plain.Message;
  EXPECT_TRUE(gSecurity.Grants.empty());

  PublicAccessGrantHook = &RecordingGrant;
  AccessListQueryHook = &RecordingListQuery;
  const TWriteOutcome added = Add(ZEN_LifeCycleDefinition::Descriptor(), NewDefinition("Granted"));
  ASSERT_TRUE(added.Success) << added.Message;
  std::unique_ptr<ZEN_LifeCycleDefinition> stored = ReadDefinition(added.GUID);
  ASSERT_TRUE(stored);
  const std::string start = stored->StateTransitions[0]->GUID;
  const std::string finish = stored->StateTransitions[1]->GUID;
  // Only the transitions are asked about, in payload order. The new definition is granted without
  // a query, so its GUID is missing here.
  EXPECT_EQ(gSecurity.ListQueries, (std::vector<std::string>{start, finish}));
  // Shared for use: the public reads them.
  EXPECT_EQ(gSecurity.Grants, (std::vector<std::string>{start + " 1", finish + " 1", added.GUID + " 1"}));

  // Saved again: a transition whose list was set keeps it.
  gSecurity = {};
  // The query now answers true for "Start", so only "Finish" is granted. The definition's own
  // grant belongs to the add and is not repeated on an update.
  gSecurity.Restricted = {start};
  const TWriteOutcome saved = Update(ZEN_LifeCycleDefinition::Descriptor(), std::move(stored));
  ASSERT_TRUE(saved.Success) << saved.Message;
  EXPECT_EQ(gSecurity.Grants, std::vector<std::string>{finish + " 1"});

  // A grant that fails fails the add, and nothing of it is stored.
  gSecurity = {};
  // The first grant asked for already raises, at a point where the definition and its children are
  // written but not committed; the rollback then removes them all.
  gSecurity.FailGrantOf = "*";
  const TWriteOutcome failed = Add(ZEN_LifeCycleDefinition::Descriptor(), NewDefinition("Failing"));
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(failed.Message, "The security service refused the grant");
  EXPECT_EQ(StoredCount(ZEN_LifeCycleDefinition::Descriptor(), "HRID = 'Failing'"), 0);
  EXPECT_EQ(StoredCount(ZEN_LifeCycleStage::Descriptor(), ""), 4);  // Plain's and Granted's
}

// The grants follow the commit: those an add made before a later step failed are taken
// back; those of an add that commits stay.
TEST_P(LifeCycleRulesTest, GrantsOfAnAddThatDoesNotCommitAreTakenBack) {
  if (!StoreReady()) return;
  PublicAccessGrantHook = &RecordingGrant;
  PublicAccessRevokeHook = &RecordingRevoke;
  AccessListQueryHook = &RecordingListQuery;
  const TWriteOutcome added = Add(ZEN_LifeCycleDefinition::Descriptor(), NewDefinition("Kept"));
  ASSERT_TRUE(added.Success) << added.Message;
  // Two transitions and the definition itself.
  EXPECT_EQ(gSecurity.Grants.size(), 3u);
  EXPECT_TRUE(gSecurity.Revoked.empty());

  // Both transitions granted, then the definition's own grant refused.
  gSecurity = {};
  // Lets the grants for "Start" and "Finish" through and raises on the third, the definition's
  // own. That leaves two grants on the service for objects whose add is rolled back.
  gSecurity.FailGrantAfter = 2;
  const TWriteOutcome failed = Add(ZEN_LifeCycleDefinition::Descriptor(), NewDefinition("Taken back"));
  EXPECT_FALSE(failed.Success);
  EXPECT_EQ(StoredCount(ZEN_LifeCycleDefinition::Descriptor(), "HRID = 'Taken back'"), 0);
  ASSERT_EQ(gSecurity.Grants.size(), 2u);
  std::vector<std::string> granted;
  // Cuts "<GUID> <rights>" at the space to get the bare GUID. The comparison then requires each
  // grant to be taken back once, in the order in which it was made.
  for (const std::string& grant : gSecurity.Grants) granted.push_back(grant.substr(0, grant.find(' ')));
  EXPECT_EQ(gSecurity.Revoked, granted);
}

// Runs every test of the suite once per engine; EngineTestName supplies the suffix that tells the
// two runs apart in the test names.
INSTANTIATE_TEST_SUITE_P(Engines, LifeCycleRulesTest,
                         ::testing::Values(TStoreEngine::Firebird, TStoreEngine::MySQL), EngineTestName);

}  // namespace
}  // namespace quarn
