// Lifecycle definitions, their transitions and the state changes of item revisions: their
// checks and their extended handlers.
//
// A definition is added and updated as one payload: stages holding states, transitions
// from one state to another, and content-type links. Exactly one state is the initial one
// (the lowest StateIndex, the first in payload order among equals; what the caller sent is
// ignored). A transition may name its states by GUID or, for a state sent without one, by
// HRID: the states' final GUIDs are what is stored. A state change moves a revision along
// one transition that starts at its current state.
//
// Transitions nobody restricted are opened to the public on the security service when the
// definition is saved; a transition whose access list was set keeps it. Without a
// configured security service (no query installed) nothing is asked or granted.
#pragma once

#include <cstdint>
#include <string>

#include "base/Hooks.h"
#include "data/API_Objects.h"
#include "data/zen_DataSource.h"
#include "domain/DefaultRequestHandlers.h"
#include "domain/zen_Requests.h"

namespace quarn {

bool ValidateLifeCycleDefinition(TDataConnection_Abstract& AConnection, ZEN_LifeCycleDefinition& ADefinition,
                                 ZEN_Result& AResult);
// Writes the stages, states, transitions and content-type links of the definition so that
// the stored ones equal the payload, inside the request's open transaction; each transition
// is post-processed (access list) after the transitions are written.
bool CommitLifeCycleDefinitionChildren(TActionRequest& ARequest, bool AIsInsert, ZEN_LifeCycleDefinition& ADefinition,
                                       ZEN_Result& AResult);

// Whether the object's access list on the security service holds any entry, asked under the
// session. Filled by the application's start (StartQuarnServices: InstallSecurityServiceHooks)
// when a security-service URL is configured, emptied by its stop; empty: a new transition's public grant is skipped.
// Exceptions pass to the caller.
inline constinit THook<bool(const std::string& ASessionHandle, const std::string& AObjectGUID)> AccessListQueryHook;

class ZEN_LifeCycleDefinitionRequestHandlerExt : public ZEN_LifeCycleDefinitionRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_LifeCycleDefinitionRequestHandlerExt, ZEN_LifeCycleDefinitionRequestHandler)
 public:
  // The children; on add also the public grant on the new definition, before the commit.
  bool CommitChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  std::vector<std::string> WrittenLists() const override {
    return {"Stages", "Stages.States", "StateTransitions", "ContentTypeLinks"};
  }
  bool DeleteChildren(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  void DoGetObjects(const TSqlCondition& AFilter, ZEN_ObjectList& AObjects, ZEN_GetResult& AMethodResult,
                    int32_t AOffset, int32_t APageSize) override;
  bool Validate(ZEN_Object* AObject, ZEN_Result& AResult) override;
  // A write that the store's unique index refused (one of the same HRID stored since the
  // check) answers the check's own message.
  bool DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  bool DoUpdateObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
};

class ZEN_LifeCycleStateTransitionRequestHandlerExt : public ZEN_LifeCycleStateTransitionRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_LifeCycleStateTransitionRequestHandlerExt, ZEN_LifeCycleStateTransitionRequestHandler)
 public:
  // A transition whose access list is empty is granted to the public (rights 15).
  static bool PostProcessObject(TActionRequest& ARequest, ZEN_Object* AObject, ZEN_EditResult& AResult);
};

class ZEN_LifeCycleStateChangeRequestHandlerExt : public ZEN_LifeCycleStateChangeRequestHandler {
  ZEN_REQUEST_HANDLER(ZEN_LifeCycleStateChangeRequestHandlerExt, ZEN_LifeCycleStateChangeRequestHandler)
 public:
  // Adds the state change and moves its revision, in one transaction.
  bool DoAddObject(ZEN_Object* AObject, ZEN_EditResult& AResult) override;
  bool Validate(ZEN_Object* AObject, ZEN_Result& AResult) override;
};

}  // namespace quarn
