/*
 * Validates, stores, reads and deletes lifecycle definitions together with their stages, states,
 * transitions and content type links, and records the state changes of item revisions. For a
 * definition, Validate first fills the lists an update left out and checks the whole, which also
 * marks the initial state; the commit then merges the children, turns the transitions' state
 * references into stored GUIDs and writes the rows. A state change is checked for the right to use
 * its transition in Validate, then DoAddObject matches the transition to the revision's current
 * state and stores change and revision in one transaction.
 */
#include "domain/LifeCycleRequestHandlers.h"

#include <atomic>
#include <memory>

#include "base/CommonUtils.h"
#include "base/SystemExceptions.h"
#include "data/UniqueKeys.h"
#include "domain/API_RequestHandlersExt.h"
#include "domain/NamingSchemeRequestHandlers.h"
#include "domain/ParameterMap.h"
#include "domain/SearchIndexHooks.h"
#include "domain/WebMethodCommon.h"

namespace quarn {

namespace {

// "<AColumn> = <the GUID>".
TSqlCondition OwnerFilter(std::string_view AColumn, const std::string& AGUID) {
  return TSqlCondition::Equal(std::string(AColumn), AGUID);
}

// Tells ReadWithChildren which lists of a definition to fill and which child column holds the
// definition's GUID. Content type links use ObjectGUID where the other two use
// LifeCycleDefinitionGUID. States have no entry because they are a list of the stage, not of the
// definition.
constexpr TChildObjectKind cDefinitionChildren[] = {
    ChildObjectKind<ZEN_LifeCycleDefinition, ZEN_ContentTypeLink, &ZEN_LifeCycleDefinition::ContentTypeLinks,
                    &ZEN_ContentTypeLink::ObjectGUID>("ContentTypeLinks", "ObjectGUID", "HRID"),
    ChildObjectKind<ZEN_LifeCycleDefinition, ZEN_LifeCycleStage, &ZEN_LifeCycleDefinition::Stages,
                    &ZEN_LifeCycleStage::LifeCycleDefinitionGUID>("LifeCycleStages", "LifeCycleDefinitionGUID",
                                                                  "StageIndex"),
    ChildObjectKind<ZEN_LifeCycleDefinition, ZEN_LifeCycleStateTransition, &ZEN_LifeCycleDefinition::StateTransitions,
                    &ZEN_LifeCycleStateTransition::LifeCycleDefinitionGUID>(
        "LifeCycleStateTransitions", "LifeCycleDefinitionGUID", "TransitionIndex"),
};

// A state reference of a transition replaced by the stored GUID it names; false with the
// message "Invalid lifecycle definition. State <AWhich> of transition "<HRID>" is invalid."
bool MapStateReference(const TParameterMap& AStates, std::string& AReference, const std::string& ATransitionHRID,
                       const char* AWhich, ZEN_Result& AResult) {
  // An empty reference never reaches the map, and an empty answer from the map counts as an
  // unknown state, so both end in the same message. AReference is overwritten only on success.
  const std::string guid = AReference.empty() ? std::string() : AStates.GetParameter(AReference);
  if (guid.empty()) {
    SetResultError(AResult, std::string("Invalid lifecycle definition. State ") + AWhich + " of transition \"" +
                                ATransitionHRID + "\" is invalid.");
    return false;
  }
  AReference = guid;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Checks.

bool ValidateLifeCycleDefinition(TDataConnection_Abstract& AConnection, ZEN_LifeCycleDefinition& ADefinition,
                                 ZEN_Result& AResult) {
  // This check also writes: it clears IsInitialState on the states and sets it on the one it
  // picks, whatever the client sent. A definition must therefore pass here before its states are
  // stored.
  return WithContext("_WebMethodCommon.ValidateLifeCycleDefinition", {{"HRID", ADefinition.HRID}}, [&] {
    if (!AssertStringNotEmpty(ADefinition.HRID, AResult, "Invalid lifecycle definition HRID.") ||
        !AssertListNotEmpty(ADefinition.Stages, AResult, "Invalid lifecycle definition. It contains no stages.") ||
        !AssertListNotEmpty(ADefinition.StateTransitions, AResult,
                            "Invalid lifecycle definition. It contains no state transitions."))
      return false;
    // Both lists live outside the stage loop, so a state HRID must be unique in the whole
    // definition and not just in its stage. Stages and states are kept apart: a stage and a state
    // may both be called "Draft".
    std::unique_ptr<TStringList> stageHRIDs = CreateUniqueSortedStringList();
    std::unique_ptr<TStringList> stateHRIDs = CreateUniqueSortedStringList();
    int stateCount = 0;
    ZEN_LifeCycleState* initial = nullptr;
    for (ZEN_LifeCycleStage* stage : ADefinition.Stages) {
      // Counted over all stages, so a stage without states is accepted as long as another one has
      // some: sizes 2, 0 and 3 give 5 and pass, while 0 and 0 are refused after the loop.
      stateCount += stage->States.size();
      if (!AssertStringNotEmpty(stage->HRID, AResult, "Invalid lifecycle definition. Invalid stage HRID.") ||
          !AssertStringUnique(stage->HRID, *stageHRIDs, AResult,
                              "Invalid lifecycle definition. Duplicate stage HRID: " + stage->HRID + "."))
        return false;
      for (ZEN_LifeCycleState* state : stage->States) {
        state->IsInitialState = false;
        // The lowest StateIndex across all stages wins, so the initial state need not be in the
        // first stage. The comparison is strict, so on a tie the state met first stays: indexes 3,
        // 1, 1 pick the second state.
        if (!initial || state->StateIndex < initial->StateIndex) initial = state;
        if (!AssertStringNotEmpty(state->HRID, AResult, "Invalid lifecycle definition. Invalid state HRID.") ||
            !AssertStringUnique(state->HRID, *stateHRIDs, AResult,
                                "Invalid lifecycle definition. Duplicate state HRID: " + state->HRID + "."))
          return false;
      }
    }
    // Reached when there are stages but all of them are empty. It also guarantees that initial is
    // not null for the code below.
    if (stateCount == 0 || !initial) {
      SetResultError(AResult, "Invalid lifecycle definition. It contains no states.");
      return false;
    }
    initial->IsInitialState = true;
    std::unique_ptr<TStringList> transitionHRIDs = CreateUniqueSortedStringList();
    bool fromInitial = false;
    for (const ZEN_LifeCycleStateTransition* transition : ADefinition.StateTransitions) {
      if (GuidsEqual(transition->LifeCycleStateBeforeGUID, initial->GUID)) {
        if (fromInitial) {
          SetResultError(AResult,
                         "Invalid lifecycle definition. There should be only one transition from the initial state.");
          return false;
        }
        fromInitial = true;
      }
      if (!AssertStringNotEmpty(transition->HRID, AResult,
                                "Invalid lifecycle definition. Invalid state transition HRID.") ||
          !AssertStringUnique(transition->HRID, *transitionHRIDs, AResult,
                              "Invalid lifecycle definition. Duplicate state transition HRID: " + transition->HRID +
                                  "."))
        return false;
    }
    // The definition's own GUID is excluded, so an update that keeps its HRID does not collide
    // with its own stored row. A definition stored with this HRID after this read is caught by the
    // unique key, which DoAddObject and DoUpdateObject answer with the same message.
    return AssertObjectNotExists(AConnection,
                                 TSqlCondition::Equal("HRID", ADefinition.HRID) &&
                                     TSqlCondition::NotEqual("GUID", ADefinition.GUID),
                                 ZEN_LifeCycleDefinition::Descriptor(), AResult, "Duplicate lifecycle definition HRID.");
  });
}

// Works in two phases: everything is merged in memory first, then the helpers write. An invalid
// state reference is found in the first phase, before any child row has been written. The merging
// goes from stages to states to transitions, because each needs the GUIDs of the one before.
bool CommitLifeCycleDefinitionChildren(TActionRequest& ARequest, bool AIsInsert, ZEN_LifeCycleDefinition& ADefinition,
                                       ZEN_Result& AResult) {
  return WithContext("_WebMethodCommon.CommitLifeCycleDefinitionChildren", {{"AIsInsert", AIsInsert}}, [&] {
    TDataConnection_Abstract& connection = ARequest.Connection();
    TObjectUpdateHelper stages(ZEN_LifeCycleStage::Descriptor(), true);
    TObjectUpdateHelper states(ZEN_LifeCycleState::Descriptor(), true);
    TObjectUpdateHelper transitions(ZEN_LifeCycleStateTransition::Descriptor(), true);
    TObjectUpdateHelper links(ZEN_ContentTypeLink::Descriptor(), true);
    TParameterMap stateGUIDs;
    const std::string& owner = ADefinition.GUID;
    // An insert has no stored children to compare with, so the helpers start empty. An update
    // reads the stored rows before the first merge, so that sent children can be matched to them.
    // States carry the definition's GUID themselves, so one filter finds those of all stages.
    if (!AIsInsert) {
      const TSqlCondition byDefinition = OwnerFilter("LifeCycleDefinitionGUID", owner);
      if (!stages.RetrieveExistingObjects(connection, byDefinition, AResult) ||
          !states.RetrieveExistingObjects(connection, byDefinition, AResult) ||
          !transitions.RetrieveExistingObjects(connection, byDefinition, AResult) ||
          !links.RetrieveExistingObjects(connection, OwnerFilter("ObjectGUID", owner), AResult))
        return false;
    }
    for (ZEN_LifeCycleStage* stage : ADefinition.Stages) {
      stage->LifeCycleDefinitionGUID = owner;
      MergeChildObject(ARequest, stages, *stage);
      for (ZEN_LifeCycleState* state : stage->States) {
        // The reference a transition of the payload uses for this state.
        const std::string key = state->GUID.empty() ? state->HRID : state->GUID;
        // Read after the stage was merged, since a new stage may get its GUID only there.
        state->LifeCycleStageGUID = stage->GUID;
        state->LifeCycleDefinitionGUID = owner;
        MergeChildObject(ARequest, states, *state);
        // The key was taken before the merge, which may fill in the GUID. A new state sent with
        // HRID "Draft" and no GUID is stored under "Draft", so a transition that names "Draft"
        // gets the new GUID. A state sent with a GUID is known by that GUID alone, and a
        // transition naming it by HRID is refused.
        stateGUIDs.SetParameter(key, state->GUID);
      }
    }
    // A separate loop, because a transition may lead to a state of any stage: the map must hold
    // all states before the first reference is looked up.
    for (ZEN_LifeCycleStateTransition* transition : ADefinition.StateTransitions) {
      transition->LifeCycleDefinitionGUID = owner;
      MergeChildObject(ARequest, transitions, *transition);
      if (!MapStateReference(stateGUIDs, transition->LifeCycleStateBeforeGUID, transition->HRID, "before", AResult) ||
          !MapStateReference(stateGUIDs, transition->LifeCycleStateAfterGUID, transition->HRID, "after", AResult))
        return false;
    }
    // Links left out of an update are kept as stored.
    const bool commitLinks = AIsInsert || ADefinition.ContentTypeLinks.WasSent();
    // An insert merges the links even when the list was not sent.
    if (commitLinks) MergeContentTypeLinks(ARequest, links, ADefinition.ContentTypeLinks, owner);
    // A transition the update leaves out is deleted, and its access list with it.
    if (!stages.UpdateDataSource(connection, AResult) || !states.UpdateDataSource(connection, AResult) ||
        !transitions.UpdateDataSource(connection, AResult) ||
        (transitions.EnableDelete && !DeleteAccessListsOf(ARequest, transitions.Existing, AResult)))
      return false;
    // Transitions are written here by the update helper and not through their own handler, so the
    // step that gives them an access list is called by hand, once they are stored. Its outcome
    // goes into scratch and is ignored: it cannot fail the commit.
    const TZEN_RequestHandlerClass transitionHandler = ZEN_LifeCycleStateTransitionRequestHandlerExt::ClassInfo();
    for (ZEN_LifeCycleStateTransition* transition : ADefinition.StateTransitions) {
      ZEN_EditResult scratch;
      transitionHandler->PostProcessObject(ARequest, transition, scratch);
    }
    // Skipped together with the merge above, since the helper then holds the stored links with
    // nothing merged against them.
    return !commitLinks || links.UpdateDataSource(connection, AResult);
  });
}

namespace {

// The lists an update of a definition left out (its stages, a stored stage's states, its
// transitions) are the stored ones, so that the checks and the commit keep them.
bool TakeStoredDefinitionChildren(TActionRequest& ARequest, ZEN_LifeCycleDefinition& ADefinition,
                                  ZEN_Result& AResult) {
  const std::string& owner = ADefinition.GUID;
  if (!TakeStoredChildrenWhenUnsent<ZEN_LifeCycleStage>(ARequest, "LifeCycleDefinitionGUID", owner,
                                                        ADefinition.Stages, AResult) ||
      !TakeStoredChildrenWhenUnsent<ZEN_LifeCycleStateTransition>(ARequest, "LifeCycleDefinitionGUID", owner,
                                                                  ADefinition.StateTransitions, AResult))
    return false;
  // Must follow the call that fills Stages: the loop covers stages the client sent without their
  // states as well as stages just taken from the store, whose states have yet to be read.
  for (ZEN_LifeCycleStage* stage : ADefinition.Stages)
    if (!TakeStoredChildrenWhenUnsent<ZEN_LifeCycleState>(ARequest, "LifeCycleStageGUID", stage->GUID, stage->States,
                                                          AResult))
      return false;
  return true;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Definitions.

bool ZEN_LifeCycleDefinitionRequestHandlerExt::CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  return CommitChildrenAndGrant(FRequest, FRequestKind, AObject, AResult, &CommitLifeCycleDefinitionChildren);
}

// States are found by the definition's GUID and not through their stages, so deleting the stages
// first does not hide them. The first failing step ends the chain and its error stays in AResult.
bool ZEN_LifeCycleDefinitionRequestHandlerExt::DeleteChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  const TSqlCondition byDefinition = OwnerFilter("LifeCycleDefinitionGUID", AObject->GUID);
  return DeleteObjectChildren(FRequest, ZEN_LifeCycleStage::Descriptor(), byDefinition, AResult) &&
         DeleteObjectChildren(FRequest, ZEN_LifeCycleState::Descriptor(), byDefinition, AResult) &&
         // A transition is shared for use like its definition: its list goes with it.
         DeleteObjectChildrenWithAccessLists(FRequest, ZEN_LifeCycleStateTransition::Descriptor(), byDefinition,
                                             AResult) &&
         DeleteObjectChildren(FRequest, ZEN_ContentTypeLink::Descriptor(),
                              OwnerFilter("ObjectGUID", AObject->GUID), AResult);
}

void ZEN_LifeCycleDefinitionRequestHandlerExt::DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects,
                                                            ZEN_GetResult& AMethodResult, int32_t AOffset,
                                                            int32_t APageSize) {
  // The filter, offset and page size apply to the definitions alone; the children are read for
  // whichever definitions that inner read returns.
  ReadWithChildren(FRequest, AObjects, AMethodResult, cDefinitionChildren, nullptr,
                   [&] { inherited::DoGetObjects(AFilter, AObjects, AMethodResult, AOffset, APageSize); });
}

bool ZEN_LifeCycleDefinitionRequestHandlerExt::DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (inherited::DoAddObject(AObject, AResult)) return true;
  // Covers the gap between the HRID check in Validate and this write, in which another request may
  // have stored the same HRID.
  AnswerRefusedDuplicate(AResult, cUniqueKey_LifeCycleDefinitionHRID, "Duplicate lifecycle definition HRID.");
  return false;
}

bool ZEN_LifeCycleDefinitionRequestHandlerExt::DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  if (inherited::DoUpdateObject(AObject, AResult)) return true;
  // The same gap exists for an update that changes the HRID to one taken in the meantime.
  AnswerRefusedDuplicate(AResult, cUniqueKey_LifeCycleDefinitionHRID, "Duplicate lifecycle definition HRID.");
  return false;
}

// On an update the shared-definition check looks at the stored object and not at the one sent, so
// the values a client sends cannot decide its outcome.
bool ZEN_LifeCycleDefinitionRequestHandlerExt::Validate(ZEN_Object* AObject, ZEN_Result& AResult) {
  if (!inherited::Validate(AObject, AResult) ||
      !ValidateSharedDefinitionWrite(FRequest, FRequestKind, FRequestKind == eAction_Update ? FExistingObject : AObject,
                                     AResult))
    return false;
  switch (FRequestKind) {
    case eAction_Add:
    case eAction_Update:
      // The stored lists must be taken before the check: an update that sends just a new HRID
      // would otherwise be refused with "It contains no stages."
      if (auto* definition = dynamic_cast<ZEN_LifeCycleDefinition*>(AObject))
        return (FRequestKind == eAction_Add || TakeStoredDefinitionChildren(FRequest, *definition, AResult)) &&
               ValidateLifeCycleDefinition(FRequest.Connection(), *definition, AResult);
      return true;
    case eAction_Delete:
      return AssertLifeCycleDefinitionNotUsed(FRequest.Connection(), AObject->GUID, AResult, "delete");
    default:
      return true;
  }
}

// ---------------------------------------------------------------------------------------
// Transitions.

bool ZEN_LifeCycleStateTransitionRequestHandlerExt::PostProcessObject(TActionRequest& ARequest, ZEN_Object* AObject,
                                                                      ZEN_EditResult& AResult) {
  if (!inherited::PostProcessObject(ARequest, AObject, AResult)) return false;
  // The hook is read once into a local, so the null test and the call use the same value. Without
  // a hook nothing is shared and the step still succeeds.
  const auto query = AccessListQueryHook;
  if (!query || !AObject) return true;
  // Shares the transition just when the query finds no access list. The commit calls this for all
  // transitions of a definition at each save, so a list that was set up earlier is left as it is.
  if (!query(ARequest.SessionHandle(), AObject->GUID)) ShareDefinitionForUse(ARequest, AObject->GUID);
  return true;
}

// ---------------------------------------------------------------------------------------
// State changes.

bool ZEN_LifeCycleStateChangeRequestHandlerExt::Validate(ZEN_Object* AObject, ZEN_Result& AResult) {
  if (!inherited::Validate(AObject, AResult)) return false;
  auto* change = dynamic_cast<ZEN_LifeCycleStateChange*>(AObject);
  if (FRequestKind != eAction_Add || !change) return true;
  if (!AssertStringNotEmpty(change->ItemRevisionGUID, AResult, "Invalid item revision.") ||
      !AssertStringNotEmpty(change->LifeCycleStateTransitionGUID, AResult, "Invalid state transition."))
    return false;
  // The lookup and the rights check report into results of their own, which are dropped. A
  // transition that does not exist and one the caller may not read thus get the same answer, which
  // does not reveal which of the two it was.
  ZEN_Result lookup;
  std::unique_ptr<ZEN_Object> transition =
      GetSingleObject(FRequest, ZEN_LifeCycleStateTransition::Descriptor(),
                      OwnerFilter("GUID", change->LifeCycleStateTransitionGUID), lookup);
  ZEN_Result rights;
  if (!transition || !ValidateACL(FRequest, ZEN_LifeCycleStateTransition::Descriptor(), transition.get(),
                                  TAccessControl_ModeSet{eAccessControlMode_Read}, rights, true)) {
    SetResultError(AResult, "You are not allowed to use this transition");
    return false;
  }
  return true;
}

bool ZEN_LifeCycleStateChangeRequestHandlerExt::DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) {
  auto* change = dynamic_cast<ZEN_LifeCycleStateChange*>(AObject);
  if (!change) return inherited::DoAddObject(AObject, AResult);
  std::unique_ptr<ZEN_Object> revisionObject = GetSingleObject(
      FRequest, ZEN_ItemRevision::Descriptor(), OwnerFilter("GUID", change->ItemRevisionGUID), AResult);
  if (!revisionObject) return false;
  std::unique_ptr<ZEN_Object> transitionObject =
      GetSingleObject(FRequest, ZEN_LifeCycleStateTransition::Descriptor(),
                      OwnerFilter("GUID", change->LifeCycleStateTransitionGUID), AResult);
  if (!transitionObject) return false;
  // These point into the objects held by the two owners above, which must live until the end of
  // the method.
  auto* revision = dynamic_cast<ZEN_ItemRevision*>(revisionObject.get());
  auto* transition = dynamic_cast<ZEN_LifeCycleStateTransition*>(transitionObject.get());
  if (!revision || !transition) {
    SetResultError(AResult, "Failed to add " + AObject->Caption() + ", unknown error.");
    return false;
  }
  // The transition must start where the revision now stands: for a revision in state A, a
  // transition from A to B is accepted and one from B to C is refused. This comes before the
  // preparation below, so a refused change leaves nothing prepared or stored.
  if (!GuidsEqual(transition->LifeCycleStateBeforeGUID, revision->LifeCycleStateGUID)) {
    SetResultError(AResult, "State transition \"" + transition->HRID +
                                "\" is not valid for the item revision's current state.");
    return false;
  }
  PrepareItemRevisionStateChange(FRequest, *revision, *transition, *change);
  // The change record and the revision are stored together or not at all, so the history never
  // shows a change that its revision did not make. The owners are held before either row is
  // written.
  if (!RunInRequestTransaction(FRequest, AResult, "ZEN_LifeCycleStateChangeRequestHandlerExt.DoAddObject", [&] {
        return HoldRowOwners(FRequest, *change, nullptr, AResult) && AddSingleObject(FRequest, change, AResult) &&
               UpdateSingleObject(FRequest, revision, AResult);
      }))
    return false;
  AResult.GUID = change->GUID;
  // Runs after the transaction has succeeded, so a failed change does not reach the search index.
  // It is the revision's document that is refreshed, while the GUID answered is the change's.
  UpdateSearchObject2(FRequest, revision);
  return true;
}

}  // namespace quarn
