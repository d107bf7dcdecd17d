#include "domain/OperationRights.h"

#include <mutex>

#include "base/Classes.h"
#include "base/SystemExceptions.h"
#include "base/SystemExt.h"
#include "base/SystemLog.h"
#include "data/API_Objects.h"
#include "domain/zen_AccessControl.h"
#include "domain/zen_Manager.h"

namespace quarn {

namespace {

const void* Ptr(const void* AValue) { return AValue; }

std::mutex gvOperationsLock;
std::shared_ptr<const TOperationsCache> gvOperations;

TSqlCondition GUIDFilter(const std::string& AGUID) { return TSqlCondition::Equal("GUID", AGUID); }

bool ContainsValue(const std::vector<std::string>& AValues, std::string_view AValue) {
  for (const std::string& v : AValues)
    if (SameText(v, AValue)) return true;
  return false;
}

// The service parameters of an operation hold for the object: "ParentGUID" equals the
// object's parent, or is "IsEmpty" for an object without one.
bool CheckServiceParams(const TCachedOperation& AOperation, const ZEN_Object& AObject) {
  for (std::string_view name : cServiceParamArray) {
    const std::string objectValue = name == "ParentGUID" ? AObject.ParentGUID() : std::string();
    for (const TCachedOperationParameter& p : AOperation.Parameters) {
      if (p.HRID != name) continue;
      const bool holds =
          p.ParameterValue == objectValue || (p.ParameterValue == cParamValueIsEmpty && objectValue.empty());
      if (!holds) return false;
    }
  }
  return true;
}

// The parameters accept every request pair: each parameter, in order, counts the first pair
// of its name whose value it accepts.
bool CoversPairs(const TCachedOperation& AOperation, const std::vector<std::pair<std::string, std::string>>& APairs) {
  if (AOperation.Parameters.size() < APairs.size()) return false;
  size_t matches = 0;
  for (const TCachedOperationParameter& p : AOperation.Parameters) {
    for (const auto& [name, value] : APairs) {
      if (name == p.HRID && ContainsValue(p.Values, value)) {
        ++matches;
        break;
      }
    }
    if (matches == APairs.size()) return true;
  }
  return false;
}

// The state exists and is an initial state. A state that cannot be loaded is not initial;
// the load error stays in AResult.
bool IsInitialStateByGUID(TActionRequest& ARequest, const std::string& ALifeCycleStateGUID, ZEN_Result& AResult) {
  const std::unique_ptr<ZEN_Object> state =
      GetSingleObject(ARequest, ZEN_LifeCycleState::Descriptor(), GUIDFilter(ALifeCycleStateGUID), AResult);
  const auto* lifeCycleState = dynamic_cast<const ZEN_LifeCycleState*>(state.get());
  return lifeCycleState && lifeCycleState->IsInitialState;
}

// A revision left its initial state; an item has a revision that did. The item's revisions
// are read on a connection of their own without access filtering, so that all are seen; a
// failed read counts as never released.
bool ObjectIsReleased(TActionRequest& ARequest, const ZEN_Object* AObject, ZEN_Result& AResult) {
  if (const auto* revision = dynamic_cast<const ZEN_ItemRevision*>(AObject))
    return !IsInitialStateByGUID(ARequest, revision->LifeCycleStateGUID, AResult);
  const auto* item = dynamic_cast<const ZEN_Item*>(AObject);
  if (!item) return false;
  TActionRequest system(nullptr);
  system.SetAccessControl(std::make_unique<TAccessControl_None>(true));
  ZEN_ObjectList revisions(true);
  ZEN_GetResult read;
  GetRequestHandlerManager()
      .GetRequestHandlerByClass(ZEN_ItemRevision::Descriptor())
      ->GetObjects(system, TSqlCondition::Equal("ITEMGUID", item->GUID), revisions, read, 0, cUnlimitedPageSize);
  if (!read.Success) return false;
  for (int i = revisions.Count() - 1; i >= 0; --i) {
    const auto* r = dynamic_cast<const ZEN_ItemRevision*>(revisions.GetItems(i));
    if (r && !IsInitialStateByGUID(ARequest, r->LifeCycleStateGUID, AResult)) return true;
  }
  return false;
}

// The object the provider judges: the revision of a state change, the item of a released
// revision, otherwise the object itself. ALoaded owns what was read; nullptr when the read
// failed (its message is in AResult).
ZEN_Object* OperationTarget(TActionRequest& ARequest, ZEN_Object* AObject, TActionKind AKind,
                            std::unique_ptr<ZEN_Object>& ALoaded, ZEN_Result& AResult) {
  if (const auto* change = dynamic_cast<const ZEN_LifeCycleStateChange*>(AObject)) {
    ALoaded = GetSingleObject(ARequest, ZEN_ItemRevision::Descriptor(), GUIDFilter(change->ItemRevisionGUID),
                              AResult);
    return ALoaded.get();
  }
  if (AKind == eAction_Release) {
    if (const auto* revision = dynamic_cast<const ZEN_ItemRevision*>(AObject)) {
      ALoaded = GetSingleObject(ARequest, ZEN_Item::Descriptor(), GUIDFilter(revision->ItemGUID), AResult);
      return ALoaded.get();
    }
  }
  return AObject;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// The cache.

std::vector<std::string> SplitOperationParameterValue(std::string_view AParameterValue) {
  TStringList values;
  values.Delimiter = '|';
  values.QuoteChar = '"';
  values.StrictDelimiter = false;
  values.SetDelimitedText(AParameterValue);
  std::vector<std::string> result;
  result.reserve(static_cast<size_t>(values.Count()));
  for (const TStringList::Item& v : values) result.push_back(v.Text);
  return result;
}

TOperationsCache::TOperationsCache(const ZEN_ObjectList& AOperations) {
  for (const ZEN_Object* o : AOperations) {
    const auto* operation = dynamic_cast<const ZEN_Operation*>(o);
    if (!operation) continue;
    TCachedOperation cached{operation->GUID, operation->Description, {}};
    for (const ZEN_OperationParameter* p : operation->OperationParameters)
      cached.Parameters.push_back({p->HRID, p->ParameterValue, SplitOperationParameterValue(p->ParameterValue)});
    FOperations.push_back(std::move(cached));
  }
}

std::shared_ptr<const TOperationsCache> OperationsCache(std::string* AError, TStoreFailure* AFailure) {
  return WithContext("_zen_Requests.OperationsCache", [&] {
    // One build at a time: a thread that finds a build running waits for its outcome.
    const std::lock_guard lock(gvOperationsLock);
    if (gvOperations) return gvOperations;
    std::string error;
    TStoreFailure failure;
    try {
      TActionRequest request(nullptr);
      request.SetAccessControl(std::make_unique<TAccessControl_None>(true));
      request.Options().Clear();
      request.Options().AddOption(
          std::string(cOption_Include) + ZEN_OperationParameter::Descriptor()->PluralObjectName(), "true");
      ZEN_ObjectList operations(true);
      ZEN_GetResult read;
      GetRequestHandlerManager()
          .GetRequestHandlerByClass(ZEN_Operation::Descriptor())
          ->GetObjects(request, "", operations, read, 0, cUnlimitedPageSize);
      if (read.Success) {
        gvOperations = std::make_shared<const TOperationsCache>(operations);
      } else {
        error = read.Message;
        failure = read.Failure;
        Logger().Debug("Failed to execute OperationsCache with message: " + read.Message);
      }
    } catch (const std::exception& e) {
      error = ClientFailureMessage(e);
      failure = StoreFailureOf(e);
      Logger().Error(e, "Function OperationsCache");
    }
    if (!gvOperations && AError) *AError = error;
    if (!gvOperations && AFailure) *AFailure = failure;
    return gvOperations;
  });
}

void ClearOperationsCache() {
  const std::lock_guard lock(gvOperationsLock);
  gvOperations.reset();
}

// ---------------------------------------------------------------------------------------
// The lookup.

std::vector<std::pair<std::string, std::string>> OperationRequestPairs(const ZEN_Object& AObject, TActionKind AKind) {
  std::vector<std::pair<std::string, std::string>> pairs;
  pairs.emplace_back(cOperationParam_Class, AObject.ClassType()->ClassName());
  pairs.emplace_back(cOperationParam_ActionKind, GetActionKindName(AKind));
  if (AObject.ClassType() == ZEN_ItemRevision::Descriptor() && AKind == eAction_Release)
    pairs.emplace_back(cOperationParam_ContentTypeGUID, static_cast<const ZEN_ItemRevision&>(AObject).ContentTypeGUID);
  return pairs;
}

std::string FindOperationGUID(const TOperationsCache& ACache, const ZEN_Object* AObject, TActionKind AKind,
                              std::string& ADescription) {
  ADescription.clear();
  if (!AObject) return {};
  // Only root folders are guarded by operations.
  if (const auto* folder = dynamic_cast<const ZEN_Folder*>(AObject); folder && !folder->ParentFolderGUID.empty())
    return {};
  const std::vector<std::pair<std::string, std::string>> pairs = OperationRequestPairs(*AObject, AKind);
  for (const TCachedOperation& operation : ACache.Operations()) {
    if (CoversPairs(operation, pairs) && CheckServiceParams(operation, *AObject)) {
      ADescription = operation.Description;
      return operation.GUID;
    }
  }
  return {};
}

// ---------------------------------------------------------------------------------------
// The check.

bool OperationIsAllowed(ZEN_ObjectRequestHandler& AHandler, ZEN_Object* AObject, ZEN_Result& AResult) {
  return WithContext(
      "_zen_Requests.CheckOperationRights", {{"AObject", Ptr(AObject)}, {"AResult", Ptr(&AResult)}}, [&] {
        TActionRequest& request = AHandler.Request();
        const TActionKind kind = AHandler.RequestKind();
        AHandler.SetOperationOutcome(false, AHandler.OperationTrusteeType());
        bool outcome = true;
        // An administrator needs no stored operation for what he administers: the stored
        // object where there is one (the creator a client sends is not believed).
        const ZEN_Object* judged = AHandler.ExistingObject() ? AHandler.ExistingObject() : AObject;
        if (AObject && !request.AdministersObject(*judged)) {
          std::string error;
          TStoreFailure failure;
          const std::shared_ptr<const TOperationsCache> cache = OperationsCache(&error, &failure);
          if (!cache) {
            // Without the operations nothing can be said to be allowed.
            AResult.SetError("Failed to retrieve " + ZEN_Operation::Descriptor()->Caption() + ". " + error, failure);
            return false;
          }
          std::string description;
          const std::string operationGUID = FindOperationGUID(*cache, AObject, kind, description);
          if (!operationGUID.empty()) {
            std::unique_ptr<ZEN_Object> loaded;
            ZEN_Object* target = OperationTarget(request, AObject, kind, loaded, AResult);
            const bool itemOrRevision =
                dynamic_cast<const ZEN_Item*>(AObject) || dynamic_cast<const ZEN_ItemRevision*>(AObject);
            // What was never released may be deleted without the operation.
            if (kind == eAction_Delete && itemOrRevision && !ObjectIsReleased(request, AObject, AResult)) return true;
            outcome = false;
            if (target) {
              TTACLTrusteeType trustee = AHandler.OperationTrusteeType();
              outcome = request.AccessControl().OperationIsAllowed(operationGUID, target, trustee);
              AHandler.SetOperationOutcome(outcome, trustee);
            }
            if (!outcome) SetResultError(AResult, Format(cOperationNotAllowed, description));
          }
        }
        AResult.Success = outcome;
        return outcome;
      });
}

}  // namespace quarn
